// A relay in loopback mode with a started console, host services replaced
// by counters, and small HTTP helpers for talking to it over 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "profile/config_store.h"
#include "relay/relay_server.h"
#include "tests/unit/loopback_tcp.h"
#include "webui/server.h"
#include "webui/startup.h"

namespace tessaro::webui {

struct FakeHost {
  std::atomic<int> firewallChecks{0};
  // Set: each check waits (at most 10 s) until it is cleared.
  std::atomic<bool> holdFirewallChecks{false};
  std::atomic<std::thread::id> lastCheckThread{};
  std::atomic<int> lastCheckedPort{0};
  std::atomic<bool> firewallAllowed{false};
  std::atomic<bool> autoStart{false};
  std::atomic<int> firewallAdds{0};
};

class ConsoleFixture : public ::testing::Test {
 protected:
  // Subclasses may change these before SetUp runs.
  std::string platform = "linux";
  bool startRelay = true;
  // Copied into the hooks by build(), so a change after SetUp does not reach the console.
  bool firewallRuleChecked = false;

  void SetUp() override { build(); }

  void build() {
    dir = std::filesystem::temp_directory_path() / ("tessaro-webui-" + base::NewUUIDv4());
    std::filesystem::create_directories(dir);
    relay::RelayServerOptions o;
    o.Platform = platform;
    o.Store = std::make_shared<profile::ConfigStore>((dir / "config.json").string());
    o.LogDir = dir.string();
    o.AllowLoopback = true;
    o.BindLoopbackOnly = true;
    o.DisableSideEffects = true;
    o.OnChange = [this] {
      if (auto* s = console.load()) s->NotifyStateChanged();
    };
    auto built = relay::NewRelayServer(std::move(o));
    ASSERT_TRUE(built) << built.error().Message();
    relaySrv = std::move(*built);
    if (startRelay) {
      auto st = relaySrv->Start(0);
      ASSERT_TRUE(st) << st.error().Message();
    }
    HostHooks h;
    h.checkFirewallRule = [this](uint16_t port) {
      host.lastCheckThread = std::this_thread::get_id();
      for (int i = 0; i < 2000 && host.holdFirewallChecks.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      host.firewallChecks++;
      host.lastCheckedPort = port;
      return host.firewallAllowed.load();
    };
    h.addFirewallRuleElevated = [this](uint16_t) {
      host.firewallAdds++;
      host.firewallAllowed = true;
      return base::Ok();
    };
    h.getAutoStart = [this] { return host.autoStart.load(); };
    h.setAutoStart = [this](bool on) {
      host.autoStart = on;
      return base::Ok();
    };
    h.firewallRuleChecked = firewallRuleChecked;
    server = NewServer(*relaySrv, std::move(h));
    console = server.get();
  }

  void start(const std::string& addr = "127.0.0.1:0", const std::string& fixedToken = "") {
    auto listen = parseConsoleAddress(addr, false);
    ASSERT_TRUE(listen) << listen.error().Message();
    auto url = server->StartWithOptions(*listen, false, fixedToken, false);
    ASSERT_TRUE(url) << url.error().Message();
    baseURL = *url;
    port = server->BoundPort();
  }

  void TearDown() override {
    // The console closes first, and its pointer is cleared before Stop(), so a change reported
    // while the relay stops is not passed on to it.
    if (server) server->Close();
    console = nullptr;
    if (relaySrv) relaySrv->Stop();
    // The console was built on a reference to the relay and so is destroyed before it.
    server.reset();
    relaySrv.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  // "/api/state" gains "?token=T", while "/x?a=1" gains "&token=T". The token is appended without
  // percent-encoding.
  std::string withToken(const std::string& path) {
    return path + (path.find('?') == std::string::npos ? "?token=" : "&token=") + server->Token();
  }

  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    auto c = client();
    return c.Get(path, headers);
  }

  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    auto c = client();
    return c.Post(path, headers, body, "application/json");
  }

  // POST with the token header, as the page sends it.
  httplib::Result api(const std::string& path, const std::string& body = "{}") {
    return post(path, body, {{"X-Relay-Token", server->Token()}});
  }

  std::filesystem::path dir;
  std::unique_ptr<relay::RelayServer> relaySrv;
  std::unique_ptr<Server> server;
  std::atomic<Server*> console{nullptr};
  FakeHost host;
  std::string baseURL;
  uint16_t port = 0;
};

// A plain TCP connection to the console for requests that outlive a call
// (event streams) or that a client library would alter.
class RawConn {
 public:
  // From `source` (any loopback address; 127.0.0.1 when empty).
  explicit RawConn(uint16_t port, const char* source = nullptr) {
    fd_ = loopback::ConnectLoopbackTCP(port, source);
    connected_ = fd_ >= 0;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Tells whether the connect succeeded, not whether the connection is still open: it stays true
  // after Close().
  bool ok() const { return connected_; }
  bool Send(const std::string& s) { return fd_ >= 0 && loopback::WriteAll(fd_, s.data(), s.size()); }
  void Close() {
    if (fd_ >= 0) loopback::CloseTCP(fd_);
    fd_ = -1;
  }

  // Reads until `count` occurrences of `marker` have arrived in total, the
  // peer closes, or the time runs out; returns whether the count was reached.
  bool ReadUntil(const std::string& marker, size_t count, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so data trickling in cannot stretch the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (occurrences(marker) >= count) return true;
      if (fd_ < 0) return false;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!loopback::WaitReadable(fd_, static_cast<int>(left.count()))) continue;
      char buf[16384];
      long n = network::sys::StreamRecv(fd_, buf, sizeof buf);
      if (n < 0 && network::sys::WouldBlock(network::sys::LastError())) continue;
      // Zero means the peer closed and a negative value a real error. The count is taken once
      // more, and what arrived stays in data_.
      if (n <= 0) return occurrences(marker) >= count;
      data_.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits until the peer closes (true) or the time runs out (false).
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (fd_ < 0) return true;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!loopback::WaitReadable(fd_, static_cast<int>(left.count()))) continue;
      char buf[16384];
      long n = network::sys::StreamRecv(fd_, buf, sizeof buf);
      if (n < 0 && network::sys::WouldBlock(network::sys::LastError())) continue;
      // A receive error counts as closed too, so a reset connection also gives true.
      if (n <= 0) return true;
      data_.append(buf, static_cast<size_t>(n));
    }
  }
  // data_ is never cleared, so counts run over the whole connection. The search resumes one
  // character on, so overlapping matches count: "aa" occurs twice in "aaa".
  size_t occurrences(const std::string& marker) const {
    size_t n = 0;
    for (size_t pos = data_.find(marker); pos != std::string::npos; pos = data_.find(marker, pos + 1)) ++n;
    return n;
  }
  const std::string& data() const { return data_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string data_;
};

}  // namespace tessaro::webui
