// One run of the base station: the configuration store, the relay, the web
// console and the ready file, built in the start-up order and taken down in
// the reverse order (relay stopped, console closed, ready file removed) by
// Stop or the destructor, on every way out, a failed start included. The
// relay's change hook reaches the console only while the console exists.
// Open, Stop and the destructor belong to one thread (the entry's); the
// relay and console it hands out keep their own thread-safety.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmd/tessaro/settings.h"
#include "relay/eventlog/event_log.h"

namespace tessaro::relay {
class RelayServer;
}
namespace tessaro::webui {
class Server;
}

namespace tessaro::cmd {

// The record of the running console (ready-file format) that each run keeps
// in its configuration directory while it runs.
inline constexpr const char* kConsoleRecordName = "console.json";

// Marks the start-up failures that come from the configuration and cannot
// heal by starting again the same way: an unreadable or unwritable
// config.json, rejected service settings, a console address or relay port
// that cannot be bound. Station::Open's error wraps it (test with Is).
extern const base::Error ErrStartupConfig;

struct StationSettings {
  // Headless: a relay that cannot be started fails the start.
  bool relayMustRun = false;
  // Sees every log line of the relay (see RelayServerOptions::LogMirror).
  relay::EventLog::Mirror logMirror;
  // The relay binds loopback only and runs no discovery and no side effects
  // (tests drive the whole start-up with it, anywhere).
  bool relayLoopbackOnly = false;
};

class Station {
 public:
  // Runs the start-up steps up to and including the ready file. The error's
  // message is the one the entry prints ("写入 ready-file 失败: ...");
  // whatever was built by then has been taken down in order.
  static base::Result<std::unique_ptr<Station>> Open(const Settings& opts, const StationSettings& settings);

  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // The ordered stop; later calls do nothing.
  void Stop();

  relay::RelayServer& Relay() { return *relay_; }
  webui::Server& Console() { return *console_; }
  const std::string& BaseURL() const { return baseURL_; }
  // The configuration file's copy kept when it was unusable, or empty.
  const std::string& KeptUnusableConfig() const { return keptUnusable_; }
  // The error of the relay's start, empty when it started or was left
  // stopped on purpose (desktop mode with the relay switched off).
  const std::string& RelayStartError() const { return relayStartError_; }
  // The configuration directory of this run.
  const std::string& ConfigDir() const { return configDir_; }

 private:
  Station();
  // The console replaced its token: kept for the next run, and the records
  // rewritten. Runs on a console handler thread while the entry's waits.
  base::Status consoleTokenReplaced(const std::string& token);

  std::shared_ptr<std::atomic<webui::Server*>> consoleView_;
  // Declared before the console: members go in reverse order, so the console
  // (which refers to the relay) is destroyed first.
  std::unique_ptr<relay::RelayServer> relay_;
  std::unique_ptr<webui::Server> console_;
  std::string baseURL_;
  std::string keptUnusable_;
  std::string relayStartError_;
  std::string configDir_;
  std::string readyFile_;      // set once written
  std::string consoleRecord_;  // the same, beside config.json
  bool stopped_ = false;
};

}  // namespace tessaro::cmd
