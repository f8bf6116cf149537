// The away client's session and forwards against a relay on loopback: the
// link's endpoint answers, TCP and SOCKS connections reach a host through
// the relay's policy, and a refusal becomes the SOCKS error.
#include "client/uplink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "client/forwards.h"
#include "client/socks.h"
#include "profile/config_store.h"
#include "relay/relay_server.h"
#include "tests/unit/loopback_tcp.h"

namespace tessaro::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWaitMs = 10000;

// Echoes whatever one connection at a time sends.
class EchoHost {
 public:
  EchoHost() {
    fd_ = loopback::ListenLoopbackTCP(4, &port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = loopback::AcceptTCP(fd_, 50);
        if (c < 0) continue;
        char buf[4096];
        long n;
        while (!stop_ && (n = loopback::ReadSome(c, buf, sizeof buf, 50)) != 0) {
          if (n > 0 && !loopback::WriteAll(c, buf, static_cast<size_t>(n))) break;
        }
        loopback::CloseTCP(c);
      }
    });
  }
  ~EchoHost() {
    stop_ = true;
    thread_.join();
    loopback::CloseTCP(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AwayUplink : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tessaro-uplink-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    relay::RelayServerOptions o;
    o.Store = std::make_shared<profile::ConfigStore>(dir_ + "/config.json");
    o.LogDir = dir_ + "/logs";
    o.BindLoopbackOnly = true;
    o.DisableSideEffects = true;
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{echo_.port(), true}};
    auto r = relay::NewRelayServer(std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    relay_ = std::move(*r);
    ASSERT_TRUE(relay_->Start(0).has_value());
    link_.ID = relay_->Config().ID;
    link_.Name = "loopback";
    link_.Secret = *profile::Base64URLDecode(relay_->Config().Secret);
    link_.SignalURL = "off";
    link_.Endpoints = {{"127.0.0.1", relay_->Snapshot().BoundPort, std::string(profile::kKindLANIPv4)}};
  }
  void TearDown() override {
    relay_->Stop();
    fs::remove_all(dir_);
  }
  static uint16_t listenPort(Forwards& fw, size_t i) {
    auto addr = network::UDPAddr::Parse(fw.Status()[i]["listen"].get<std::string>());
    return addr ? addr->port : 0;
  }
  static Forward local(ForwardKind kind, const std::string& target = "", uint16_t port = 0) {
    Forward f;
    f.Kind = kind;
    f.Local = *network::UDPAddr::Parse("127.0.0.1:0");
    f.TargetIPv4 = target;
    f.TargetPort = port;
    return f;
  }
  static std::string roundTrip(int fd, const std::string& text) {
    if (!loopback::WriteAll(fd, text.data(), text.size())) return "";
    std::string got;
    char buf[256];
    while (got.size() < text.size()) {
      long n = loopback::ReadSome(fd, buf, sizeof buf, kWaitMs);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // The SOCKS reply code of a CONNECT to 127.0.0.1:port, the connection left open in `fd`.
  static int socksConnect(uint16_t proxy, uint16_t port, int& fd) {
    fd = loopback::ConnectLoopbackTCP(proxy);
    if (fd < 0) return -1;
    const uint8_t greeting[] = {5, 1, 0};
    const uint8_t req[] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    uint8_t buf[16];
    if (!loopback::WriteAll(fd, greeting, sizeof greeting) || loopback::ReadSome(fd, buf, 2, kWaitMs) != 2)
      return -1;
    if (!loopback::WriteAll(fd, req, sizeof req)) return -1;
    long n = loopback::ReadSome(fd, buf, sizeof buf, kWaitMs);
    return n == 10 ? buf[1] : -1;
  }

  EchoHost echo_;
  std::string dir_;
  std::unique_ptr<relay::RelayServer> relay_;
  profile::PairingPayload link_;
};

TEST_F(AwayUplink, ForwardsReachTheHostThroughTheRelayAndRefusalsBecomeSocksErrors) {
  Uplink up(link_, UplinkOptions{});
  up.Start();
  auto conn = up.Await(10s);
  ASSERT_NE(conn, nullptr) << up.Status().dump();
  EXPECT_EQ(conn->path, kPathDirect);

  Forwards fw(up, nullptr);
  ASSERT_TRUE(fw.Start({local(ForwardKind::TCP, "127.0.0.1", echo_.port()), local(ForwardKind::SOCKS)}));
  uint16_t tcpPort = listenPort(fw, 0), socksPort = listenPort(fw, 1);
  ASSERT_NE(tcpPort, 0);

  int c = loopback::ConnectLoopbackTCP(tcpPort);
  ASSERT_GE(c, 0);
  EXPECT_EQ(roundTrip(c, "through the base station"), "through the base station");
  loopback::CloseTCP(c);

  int s = -1;
  EXPECT_EQ(socksConnect(socksPort, echo_.port(), s), static_cast<int>(SocksReply::Succeeded));
  EXPECT_EQ(roundTrip(s, "socks"), "socks");
  loopback::CloseTCP(s);
  // A port the relay does not allow.
  EXPECT_EQ(socksConnect(socksPort, 9, s), static_cast<int>(SocksReply::NotAllowed));
  loopback::CloseTCP(s);

  // A second client on the port the first holds: nothing opens.
  Forwards second(up, nullptr);
  Forward busy = local(ForwardKind::TCP, "127.0.0.1", echo_.port());
  busy.Local.port = tcpPort;
  auto st = second.Start({local(ForwardKind::SOCKS), busy});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("已被占用"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(second.Status().empty());

  auto status = up.Status();
  EXPECT_EQ(status["state"], "connected");
  EXPECT_GE(status["bytesUp"].get<uint64_t>(), 29u);
  EXPECT_GE(status["bytesDown"].get<uint64_t>(), 29u);
  fw.Stop();
  up.Stop();
}

TEST_F(AwayUplink, ABaseStationThatIsOffIsReportedAndTheClientKeepsLooking) {
  relay_->Stop();
  UplinkOptions o;
  o.ProbePerEndpoint = 200ms;
  Uplink up(link_, o);
  up.Start();
  // The first attempt ends when the probe's time is up; its reason stays.
  base::Json status;
  for (auto until = base::MonoNow() + 20s; base::MonoNow() < until; std::this_thread::sleep_for(20ms)) {
    status = up.Status();
    if (!status.value("lastError", "").empty()) break;
  }
  EXPECT_EQ(status["state"], "searching");
  EXPECT_NE(status.value("lastError", "").find("信令"), std::string::npos) << status.dump();
  up.Stop();
}

}  // namespace
}  // namespace tessaro::client
