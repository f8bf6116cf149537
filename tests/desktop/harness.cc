// tessaro-desktop-harness: the desktop shell around a loopback-only relay and
// a stand-in console page, started the way the program starts its desktop
// mode (single-instance guard, shell, ordered shutdown). The relay binds
// 127.0.0.1 and ::1 only and has every side effect switched off, so the
// desktop tests run anywhere without reaching any network.
//
//   tessaro-desktop-harness --config-dir DIR --data-dir DIR --guard NAME
//       [--minimized] [--stopped] [--browser-only] [--open-log FILE]
//
// Standard output gets one line per step: "ready <url>", "console-changed",
// "another-instance", "shutdown: relay stopped", "shutdown: console closed",
// "shutdown: guard released".
#include <httplib.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/tessaro/desktop.h"
#include "cmd/tessaro/run.h"
#include "platform/single_instance.h"
#include "profile/config_store.h"
#include "relay/relay_server.h"

namespace {

using namespace tessaro;

// A solid, unusual background lets a screenshot prove the page was drawn.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tessaro</title>"
    "<style>html,body{margin:0;height:100%;background:#2a7ae4;color:#fff;font:bold 48px sans-serif}"
    "h1{margin:0;padding:40px}</style></head><body><h1>Tessaro</h1></body></html>";

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lk(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct args {
  std::string configDir, dataDir, guard, openLog;
  bool minimized = false, stopped = false, browserOnly = false;
};

bool parse(int argc, char** argv, args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (k == "--config-dir") {
      ok = value(a.configDir);
    } else if (k == "--data-dir") {
      ok = value(a.dataDir);
    } else if (k == "--guard") {
      ok = value(a.guard);
    } else if (k == "--open-log") {
      ok = value(a.openLog);
    } else if (k == "--minimized") {
      a.minimized = true;
    } else if (k == "--stopped") {
      a.stopped = true;
    } else if (k == "--browser-only") {
      a.browserOnly = true;
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return !a.configDir.empty() && !a.dataDir.empty() && !a.guard.empty();
}

}  // namespace

// The shell falls back to the program's headless loop when it finds no
// display; the harness always runs under one, so it only has to end.
namespace tessaro::cmd {
int runHeadless(relay::RelayServer&, const std::string&, bool, const base::ContextPtr& stop) {
  std::fputs("no display: headless\n", stderr);
  (void)stop->PollFd(stop->Done(), POLLIN);
  return 0;
}
}  // namespace tessaro::cmd

int main(int argc, char** argv) {
  args a;
  if (!parse(argc, argv, a)) {
    std::fputs(
        "usage: tessaro-desktop-harness --config-dir DIR --data-dir DIR --guard NAME [--minimized] "
        "[--stopped] "
        "[--browser-only] [--open-log FILE]\n",
        stderr);
    return 2;
  }

  auto guard = platform::AcquireSingleInstance(a.guard, cmd::requestDesktopShow);
  if (guard.anotherRunning) {
    say("another-instance");
    return 0;
  }

  relay::RelayServerOptions ro;
  ro.Platform = "linux";
  ro.Store = std::make_shared<profile::ConfigStore>(
      (std::filesystem::path(a.configDir) / profile::kConfigFileName).string());
  ro.LogDir = a.configDir;
  ro.AllowLoopback = true;
  ro.BindLoopbackOnly = true;
  ro.DisableSideEffects = true;
  auto built = relay::NewRelayServer(std::move(ro));
  if (!built) {
    std::fprintf(stderr, "relay: %s\n", built.error().Message().c_str());
    return 1;
  }
  relay::RelayServer& relay = **built;
  if (a.stopped) {
    relay.SetRelayEnabledPref(false);
  } else if (auto st = relay.Start(0); !st) {
    std::fprintf(stderr, "relay start: %s\n", st.error().Message().c_str());
    return 1;
  }

  httplib::Server page;
  page.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
  int port = page.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fputs("page: cannot listen on 127.0.0.1\n", stderr);
    return 1;
  }
  std::thread pageThread([&] { page.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?token=harness";

  cmd::DesktopOptions opts;
  opts.browserOnly = a.browserOnly;
  opts.dataDir = a.dataDir;
  // Never a real browser: the opener only records what it was asked to open.
  std::string openLog =
      a.openLog.empty() ? (std::filesystem::path(a.configDir) / "opened.log").string() : a.openLog;
  opts.openInBrowser = [openLog](const std::string& u) -> base::Status {
    std::ofstream(openLog, std::ios::app) << u << "\n";
    say("opened " + u);
    return base::Ok();
  };
  say("ready " + url);
  cmd::runPlatformApp(
      relay, [] { say("console-changed"); }, url, a.minimized, opts);

  relay.Stop();
  say("shutdown: relay stopped");
  page.stop();
  pageThread.join();
  say("shutdown: console closed");
  guard.release();
  say("shutdown: guard released");
  return 0;
}
