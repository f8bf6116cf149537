// The phone library against a real relay on loopback: handshake, ping,
// control requests, migration, a TCP stream and a UDP tunnel to loopback
// echo services, and the console media forward from a small loopback media
// source with loss simulated at the phone.
#include "client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "client/streams.h"
#include "network/udp.h"
#include "profile/config_store.h"
#include "profile/pairing.h"
#include "relay/relay_server.h"
#include "tools/labsim/media_format.h"
#include "tools/phone/scenario.h"

namespace tessaro::phone {
namespace {

using namespace client;

using namespace std::chrono_literals;

// mkdtemp overwrites the six X's in place, so the template has to be a writable array and not a
// string literal; the returned string holds its own copy of the path.
std::string tempDir() {
  char tmpl[] = "/tmp/phone_test_XXXXXX";
  return mkdtemp(tmpl);
}

// A loopback TCP echo server on its own thread.
class TCPEcho {
 public:
  // Binding, listening and reading the port all finish before the thread starts, so a test can
  // connect as soon as the object exists. The thread serves a single connection and then ends; a
  // second client would wait in the backlog without an answer.
  TCPEcho() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one, which getsockname reads back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // A blocking accept would leave the destructor stuck in join when no test connects, so the
      // wait is cut into 50 ms slices that look at stop_.
      while (!stop_ && ::poll(&p, 1, 50) == 0) {
      }
      if (stop_) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        pollfd q{c, POLLIN, 0};
        // The flags are looked at only after 20 ms without input, so a close asked for by the host
        // side comes after the bytes already waiting have been echoed.
        if (::poll(&q, 1, 20) <= 0) {
          if (stop_ || closeClients_) break;
          continue;
        }
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        // send may take fewer bytes than offered, so the rest is offered again. MSG_NOSIGNAL turns
        // a vanished peer into an error return; without it SIGPIPE would end the whole test
        // process.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
      }
      ::close(c);
    });
  }
  ~TCPEcho() {
    // The flag goes up before the join, and the descriptor is closed after it, because the thread
    // polls fd_ until it returns.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The host ends the connection from its side.
  void closeClients() { closeClients_ = true; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Both flags are set by the test's thread and read by the echo thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> closeClients_{false};
  std::thread thread_;
};

// A loopback UDP service: echoes, or streams lab-format media at whoever
// sends it something first.
class UDPPeer {
 public:
  // Zero packets makes this an echo service; a positive number makes it a source that streams that
  // many packets. The socket is in place before the thread that reads it starts.
  explicit UDPPeer(int mediaPackets = 0) : mediaPackets_(mediaPackets) {
    auto s = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
    sock_ = std::move(*s);
    thread_ = std::thread([this] { run(); });
  }
  ~UDPPeer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return sock_.LocalAddr().port; }
  // Datagrams received, counted in both modes, including those that start no stream.
  int uplink() const { return uplink_; }
  int sent() const { return sent_; }

 private:
  void run() {
    uint8_t buf[4096];
    auto bg = base::Context::Background();
    while (!stop_) {
      // The 100 ms limit lets the loop see stop_ on a silent socket; a timeout simply goes round
      // again.
      auto d = sock_.RecvFrom(*bg, buf, 100ms);
      if (!d) continue;
      ++uplink_;
      if (mediaPackets_ == 0) {
        (void)sock_.SendTo(base::ByteView(buf, d->size), d->from);
        continue;
      }
      // A source streams once in its lifetime, so later datagrams are only counted. Those that
      // arrive during the stream stay in the socket's queue until the stream is over, as the same
      // thread does both.
      if (streamed_) continue;
      streamed_ = true;
      // 60 frames of 16 units of 1000 bytes (the first one a keyframe of 48), about 2000 packets per second.
      base::Bytes p(1000);
      uint32_t counter = 0;
      // With 1200 packets, frames 0 to 29 take 48 + 29 * 16 = 512, frames 30 to 59 another 512,
      // and keyframe 60 with eight frames of 16 the last 176. The counter is tested in both loops,
      // so a number that doesn't fall on a frame's end cuts that frame short.
      for (uint16_t frame = 0; counter < uint32_t(mediaPackets_) && !stop_; ++frame) {
        uint32_t units = frame % 30 == 0 ? 48 : 16;
        for (uint32_t u = 0; u < units && counter < uint32_t(mediaPackets_); ++u) {
          labsim::BuildMediaPacket(p.data(), p.size(), labsim::kMediaVideo, frame, u, units, counter++,
                                   uint64_t(base::MonoNow().time_since_epoch().count()));
          (void)sock_.SendTo(p, d->from);
          sent_ = int(counter);
          // Without the pauses the packets would leave in one burst and could overflow a socket
          // buffer, adding losses to the simulated ones. 1200 packets mean 300 pauses, so the
          // stream lasts at least 0.6 s.
          if (counter % 4 == 0) std::this_thread::sleep_for(2ms);
        }
      }
    }
  }
  int mediaPackets_;
  network::UDPSocket sock_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> streamed_{false};
  std::atomic<int> uplink_{0};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// Gives each test its own relay, directory and echo services. The tests read results from the JSON
// report of a scenario or, where timing matters, drive the client directly.
class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir();
    relay::RelayServerOptions o;
    o.Store = std::make_shared<profile::ConfigStore>(dir_ + "/config.json");
    o.LogDir = dir_ + "/logs";
    o.BindLoopbackOnly = true;
    o.DisableSideEffects = true;
    o.AllowLoopback = true;
    o.MaxConcurrentSessions = 4;
    // The echo ports are picked by the kernel, so they are read from the running services, which
    // exist as members before SetUp is called.
    o.AllowedTCPPorts = {{tcp_.port(), true}};
    o.AllowedUDPPorts = {{echo_.port(), true}};
    auto r = relay::NewRelayServer(std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    relay_ = std::move(*r);
    ASSERT_TRUE(relay_->Start(0).has_value());
    link_.Secret = *profile::Base64URLDecode(relay_->Config().Secret);
    // Start was given port 0, so the address to dial has to come from the running relay.
    relayAddr_ = *network::UDPAddr::Parse("127.0.0.1:" + std::to_string(relay_->Snapshot().BoundPort));
  }
  void TearDown() override {
    // The relay is stopped and destroyed before its directory goes, since its configuration and
    // log paths lie inside.
    relay_->Stop();
    relay_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Needs the secret and address that SetUp filled in. Tests keep the client as a local, so it is
  // gone before TearDown stops the relay.
  std::unique_ptr<Client> client(ClientOptions o = {}) {
    auto c = Client::New(link_, relayAddr_, o);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // Each word is a step name, optionally followed by a colon and key=value pairs separated by
  // commas. The steps run in a fresh Scenario, but on the caller's client, whose session therefore
  // carries on.
  base::Json run(Client& c, const std::vector<std::string>& words) {
    auto steps = ParseSteps(words);
    EXPECT_TRUE(steps.has_value()) << steps.error().Message();
    Scenario sc(c, {});
    return sc.Run(*steps);
  }
  // Finds the nth step of that name, counting from 0. nth drops only on a name match: with nth 1
  // and two pings, the first lowers it to 0 and the second is returned. The result refers into the
  // report, which must outlive it.
  static const base::Json& step(const base::Json& report, const std::string& name, int nth = 0) {
    for (const auto& s : report["steps"]) {
      if (s["step"] == name && nth-- == 0) return s;
    }
    // Static, so the reference handed back for an absent step stays valid after the return.
    static const base::Json none = base::Json::object();
    return none;
  }

  TCPEcho tcp_;
  UDPPeer echo_;
  std::string dir_;
  std::unique_ptr<relay::RelayServer> relay_;
  profile::PairingPayload link_;
  network::UDPAddr relayAddr_;
};

TEST_F(PhoneTest, HandshakePingAndRepeatedHelloKeepOneSession) {
  auto c = client();
  auto report = run(*c, {"probe", "hello", "hello-again", "ping:size=20", "ping:size=8", "mtu:size=900",
                         "consoles", "services", "end-session"});
  ASSERT_TRUE(report["ok"].get<bool>()) << report.dump();
  EXPECT_EQ(step(report, "probe")["status"]["port"], relay_->Snapshot().BoundPort);
  EXPECT_TRUE(step(report, "hello-again")["sameSession"].get<bool>());
  EXPECT_TRUE(step(report, "hello-again")["sameServerNonce"].get<bool>());
  EXPECT_EQ(step(report, "hello")["capabilities"], kDefaultCapabilities);
  // With the uptime capability a 20-byte ping gets 12 echoed bytes and the uptime.
  EXPECT_EQ(step(report, "ping")["replySize"], 16);
  EXPECT_TRUE(step(report, "ping").contains("uptimeMillis"));
  // Index 1 picks the second ping, the one with size=8, whose reply is as long as the request.
  EXPECT_EQ(step(report, "ping", 1)["replySize"], 8);
  EXPECT_EQ(step(report, "mtu")["replySize"], 900);
  EXPECT_TRUE(step(report, "consoles")["reply"].is_array());
  EXPECT_TRUE(step(report, "services")["reply"]["allowedTCPPorts"].is_array());
  // The repeated hellos must not have opened sessions of their own.
  EXPECT_EQ(relay_->Snapshot().TotalSessions, 1);
}

TEST_F(PhoneTest, PingWithoutUptimeCapabilityEchoesSixteenBytes) {
  ClientOptions o;
  o.Capabilities = 0;
  auto c = client(o);
  auto report = run(*c, {"hello", "ping:size=20", "disconnect"});
  ASSERT_TRUE(report["ok"].get<bool>()) << report.dump();
  // The reply is 16 bytes with the capability as well, so the size alone can't tell the two forms
  // apart; the two checks below do.
  EXPECT_EQ(step(report, "ping")["replySize"], 16);
  EXPECT_TRUE(step(report, "ping")["echoed"].get<bool>());
  EXPECT_FALSE(step(report, "ping").contains("uptimeMillis"));
}

TEST_F(PhoneTest, MigrationMovesTheSession) {
  auto c = client();
  // The ping comes after the move to exercise the session from its new address.
  auto report = run(*c, {"hello", "migrate", "ping"});
  ASSERT_TRUE(report["ok"].get<bool>()) << report.dump();
  EXPECT_NE(step(report, "migrate")["before"], step(report, "migrate")["after"]);
  EXPECT_EQ(relay_->Snapshot().Migrations, 1u);
}

TEST_F(PhoneTest, TCPStreamEchoesAMegabyteWithinTheWindow) {
  ClientOptions o;
  // The interval sets how long acknowledgements are held back, and the lower bound on packets in
  // flight below depends on that.
  o.AckInterval = 10ms;
  auto c = client(o);
  std::string target = "tcp-echo:target=127.0.0.1:" + std::to_string(tcp_.port()) + ",bytes=1048576";
  auto report = run(*c, {"hello", target});
  ASSERT_TRUE(report["ok"].get<bool>()) << report.dump();
  const auto& s = step(report, "tcp-echo");
  EXPECT_TRUE(s["intact"].get<bool>());
  EXPECT_EQ(s["closeNotices"], 0);
  // Acknowledging in batches lets the relay's window fill, never overflow.
  EXPECT_LE(report["counters"]["maxRelayInFlight"].get<int>(), 40);
  // The upper bound alone would also pass for a stream that hardly used its window.
  EXPECT_GE(report["counters"]["maxRelayInFlight"].get<int>(), 20);
}

// Uses Streams directly instead of a scenario, because the host must close at a chosen moment,
// after the echo has come back.
TEST_F(PhoneTest, StreamEndedByTheHostArrivesAsOneCloseNotice) {
  auto c = client();
  ASSERT_TRUE(c->Hello().has_value());
  Streams streams(*c);
  auto id = streams.OpenTCP("127.0.0.1", tcp_.port());
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto bg = base::Context::Background();
  base::Bytes hello = {'h', 'i'};
  ASSERT_TRUE(streams.WriteTCP(*id, hello, *bg));
  bool closed = false;
  auto echoed = streams.ReadTCP(*id, 3s, closed);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, hello);
  tcp_.closeClients();
  auto deadline = base::MonoNow() + 3s;
  while (!closed && base::MonoNow() < deadline) (void)streams.ReadTCP(*id, 100ms, closed);
  EXPECT_TRUE(closed);
  // Counting at once could miss a second notice still on its way, so duplicates get 200 ms to show
  // up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(streams.TCPCloseNotices(*id), 1);
}

TEST_F(PhoneTest, PolicyRefusalsCarryTheRelaysText) {
  auto c = client();
  // Each target breaks one rule: the TCP one pairs a permitted port with an outside address, the
  // UDP one pairs the loopback address with a port not on the list. expect=refused makes the
  // refusal the step's success.
  auto report =
      run(*c, {"hello", "tcp-open:target=8.8.8.8:" + std::to_string(tcp_.port()) + ",expect=refused",
               "udp-open:target=127.0.0.1:1,expect=refused"});
  ASSERT_TRUE(report["ok"].get<bool>()) << report.dump();
  EXPECT_EQ(step(report, "tcp-open")["error"], "不允许连接的目标地址或端口");
  EXPECT_EQ(step(report, "udp-open")["error"], "不允许连接的目标地址或 UDP 端口");
}

TEST_F(PhoneTest, UDPTunnelRoundTrip) {
  auto c = client();
  std::string target = "target=127.0.0.1:" + std::to_string(echo_.port());
  auto report = run(*c, {"hello", "udp-echo:" + target + ",count=20,size=700"});
  ASSERT_TRUE(report["ok"].get<bool>()) << report.dump();
  EXPECT_EQ(step(report, "udp-echo")["intact"], 20);
}

struct MediaCase {
  const char* name;
  uint16_t caps;
  const char* fec;
};

class PhoneMediaTest : public PhoneTest, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(PhoneMediaTest, LossyMediaIsRepairedByFECAndNacks) {
  // A source of its own, since the fixture's UDP service only echoes. It stays silent until a
  // first datagram reaches it.
  UDPPeer source(1200);
  ClientOptions o;
  o.Capabilities = GetParam().caps;
  auto c = client(o);
  // drop=4 loses about 48 of the 1200 packets, enough for both repair paths to have work.
  std::string media =
      "media:target=127.0.0.1:" + std::to_string(source.port()) + ",seconds=5,idle-end=400,drop=4";
  auto report = run(*c, {"hello", media, "disconnect"});
  ASSERT_TRUE(report["ok"].get<bool>()) << report.dump();
  const auto& stats = step(report, "media")["stats"];
  EXPECT_EQ(step(report, "media")["fec"], GetParam().fec);
  EXPECT_EQ(stats["corrupt"], 0);
  EXPECT_GT(stats["simulatedDrops"].get<int>(), 0);
  // The receiver counts up to the highest packet it saw: a dropped tail with
  // nothing after it is never known to be missing.
  EXPECT_GE(stats["expected"].get<int>(), 1190);
  EXPECT_LE(stats["expected"].get<int>(), 1200);
  // FEC and NACK together leave nothing behind on a 4 % lossy path.
  EXPECT_LE(stats["lost"].get<int>(), 2) << stats.dump();
  // Without FEC the same loss limit has to be met by retransmission alone.
  if (std::string(GetParam().fec) != "none") {
    EXPECT_GT(stats["recoveredFEC"].get<int>(), 0) << stats.dump();
  }
  // Required in all three cases, so FEC can't hide a NACK path that has stopped working.
  EXPECT_GT(stats["retransmitted"].get<int>(), 0) << stats.dump();
  EXPECT_GT(source.uplink(), 0);
}

// The first two masks differ only in bit 0x08, which moves the expected scheme from xor to rs; the
// last also lacks 0x01 and expects none.
INSTANTIATE_TEST_SUITE_P(Capabilities, PhoneMediaTest,
                         ::testing::Values(MediaCase{"ReedSolomon", 0x19, "rs"},
                                           MediaCase{"XOR", 0x11, "xor"}, MediaCase{"NoFEC", 0x10, "none"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaro::phone
