// The data plane by itself: real loopback sockets, test phones and a fake
// host that records what the data plane asks of it; no relay around it.
#include "relay/dataplane/data_plane.h"

#include <gtest/gtest.h>

#include <mutex>

#include "phone.h"
#include "protocol/bridge_codec.h"
#include "test_support.h"

namespace tessaro::relay {
namespace dataplanetest {

using namespace std::chrono_literals;
using protocol::DecodeBridgeOpened;
using protocol::EncodeBridgeOpen;
using protocol::kBridgeOpen;
using protocol::kBridgeOpened;
using protocol::kChannelControl;
using protocol::kChannelUDP;
using testing::eventually;
using testing::TestPhone;

constexpr const char* kHostName = "Fake Host";

class FakeHost : public DataPlaneHost {
 public:
  void DataPlaneLog(const std::string& message, LogLevel) override {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.push_back(message);
  }
  void DataPlaneChanged(bool) override { changes_.fetch_add(1); }
  void HandshakeFrom(const UDPAddr& from) override {
    std::lock_guard<std::mutex> lock(mu_);
    handshakes_.push_back(from);
  }
  void StunAnswer(base::ByteView data, const UDPAddr&) override {
    std::lock_guard<std::mutex> lock(mu_);
    stun_.emplace_back(data.begin(), data.end());
  }
  protocol::Status PhoneStatus() override {
    protocol::Status st;
    st.Name = kHostName;
    return st;
  }
  base::Json ServiceCatalog() override { return base::Json::object({{"from", "host"}}); }
  LANRoute LANFacts() override { return {}; }
  std::optional<std::string> ConsoleAddress(const std::string&) override { return std::nullopt; }
  uint16_t ConsoleDiscoveryPort() override { return 0; }
  void ConsoleWakeSent(const std::string&, const std::string&) override {}
  base::Status WakeOnLAN(const std::string&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  void RelaySocketRetired(bool) override {}

  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  std::vector<UDPAddr> handshakes() {
    std::lock_guard<std::mutex> lock(mu_);
    return handshakes_;
  }
  size_t stunAnswers() {
    std::lock_guard<std::mutex> lock(mu_);
    return stun_.size();
  }
  int changes() const { return changes_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<UDPAddr> handshakes_;
  std::vector<base::Bytes> stun_;
  std::atomic<int> changes_{0};
};

class DataPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DataPlaneOptions o;
    o.allowLoopback = true;
    o.bindLoopbackOnly = true;
    o.disableSideEffects = true;
    o.startedAt = base::MonoNow();
    dp_ = std::make_unique<DataPlane>(host_, o);
    secret_ = base::Bytes(32, 0x5A);
    configure(1, {});
    auto v4 = dp_->ListenIPv4("127.0.0.1:0");
    ASSERT_TRUE(v4.has_value());
    port_ = (*v4)->localPort;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    ASSERT_TRUE(dp_->Start(ctx, *v4, {}, port_));
  }
  void TearDown() override {
    dp_->EndRun();
    cancel_();
    dp_->Wait();
  }
  void configure(int maxSessions, profile::PortSet udpPorts) {
    DataPlaneSettings s;
    s.secret = secret_;
    s.psk = *protocol::AEAD::New(secret_);
    s.allowedUDPPorts = std::move(udpPorts);
    s.maxSessions = maxSessions;
    dp_->Configure(std::move(s));
  }
  std::unique_ptr<TestPhone> phone() { return std::make_unique<TestPhone>(port_, secret_); }

  FakeHost host_;
  std::unique_ptr<DataPlane> dp_;
  base::Bytes secret_;
  uint16_t port_ = 0;
  base::CancelFunc cancel_;
};

TEST_F(DataPlaneTest, HandshakesReachTheHostAndAreAnsweredWithItsStatus) {
  auto p = phone();
  base::Bytes body;
  auto pong = p->probe(body);
  ASSERT_TRUE(pong.has_value());
  auto status = protocol::ParseStatusJSON(pong->StatusJSON);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Name, kHostName);
  auto ack = p->hello("Phone", 0);
  ASSERT_TRUE(ack.has_value());
  status = protocol::ParseStatusJSON(ack->StatusJSON);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Name, kHostName);

  // Both the probe and the hello tell the host where the phone is (its punches
  // toward that address can stop).
  auto seen = host_.handshakes();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& from : seen) EXPECT_EQ(from.port(), p->localPort());

  // A STUN answer on the IPv4 socket goes to the host, and nothing else.
  base::Bytes stun(20, 0);
  stun[0] = 0x01;
  stun[1] = 0x01;
  stun[4] = 0x21;
  stun[5] = 0x12;
  stun[6] = 0xA4;
  stun[7] = 0x42;
  p->sendRaw(stun);
  EXPECT_TRUE(eventually([&] { return host_.stunAnswers() == 1; }));
  EXPECT_EQ(host_.handshakes().size(), 2u);
}

TEST_F(DataPlaneTest, AdmissionFollowsTheSettingsPushedIn) {
  auto first = phone();
  ASSERT_TRUE(first->hello("First", 0).has_value());
  EXPECT_EQ(dp_->SessionCount(), 1u);

  // At a limit of one the next proved session displaces the first.
  auto second = phone();
  ASSERT_TRUE(second->hello("Second", 0).has_value());
  auto st = dp_->Stats();
  ASSERT_EQ(st.sessions.size(), 1u);
  EXPECT_EQ(st.sessions.front().clientName, "Second");
  EXPECT_EQ(st.totalSessions, 2);
  EXPECT_EQ(st.lastDisconnectedClient, "First");

  // A higher limit is taken up by the next admission.
  configure(2, {});
  auto third = phone();
  ASSERT_TRUE(third->hello("Third", 0).has_value());
  EXPECT_EQ(dp_->SessionCount(), 2u);

  // A new secret: a phone that knows it is answered, one that knows only the
  // old one no longer is.
  auto old = phone();
  secret_ = base::Bytes(32, 0x33);
  configure(2, {});
  EXPECT_TRUE(phone()->hello("New", 0).has_value());
  old->sendRaw(
      old->sealHandshake(protocol::TypeHello, protocol::EncodeHello(base::Bytes(16, 1), 1200, "Old", 0)));
  EXPECT_TRUE(old->silentFor(300ms));

  auto logs = host_.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      fmt::format("手机已接入：Second via 127.0.0.1:{}", second->localPort())),
            logs.end());
  EXPECT_GT(host_.changes(), 0);
}

TEST_F(DataPlaneTest, ForwardsAndRepliesFollowTheSettingsAndTheHost) {
  auto target = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(target.has_value());
  uint16_t allowed = target->LocalAddr().port;
  configure(1, {allowed});
  auto p = phone();
  ASSERT_TRUE(p->hello("Phone", 0).has_value());

  struct Case {
    uint16_t id;
    uint16_t port;
    bool ok;
  } cases[] = {{1, allowed, true}, {2, static_cast<uint16_t>(allowed + 1), false}};
  for (const auto& c : cases) {
    p->sendReliable(kChannelUDP, kBridgeOpen, EncodeBridgeOpen(c.id, c.port, "127.0.0.1"));
    auto m = p->awaitSub(kChannelUDP, kBridgeOpened);
    ASSERT_TRUE(m.has_value()) << c.port;
    auto opened = DecodeBridgeOpened(m->Body);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->ok, c.ok) << c.port;
  }

  // The service catalogue is the host's.
  p->sendReliable(kChannelControl, 11, {});
  auto cat = p->awaitSub(kChannelControl, 12);
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(base::AsString(cat->Body), R"({"from":"host"})");

  // The end of the run ends the session without a word to the phone.
  dp_->EndRun();
  EXPECT_EQ(dp_->SessionCount(), 0u);
  EXPECT_FALSE(dp_->IPv4Socket());
  EXPECT_EQ(dp_->Stats().lastDisconnectedClient, "Phone");
}

TEST_F(DataPlaneTest, SocketUpkeepKeepsOneSocketPerAskedAddress) {
  // In loopback mode the IPv4 socket is never rebound.
  EXPECT_FALSE(dp_->EnsureIPv4Socket(""));
  EXPECT_EQ(dp_->BoundPort(), port_);

  EXPECT_EQ(dp_->BindIPv6Addresses({"::1"}, 0, {}), std::make_pair(1, 0));
  EXPECT_EQ(dp_->BindIPv6Addresses({"::1"}, 0, {}), std::make_pair(0, 0));
  EXPECT_EQ(dp_->BoundIPv6Addresses({"2001:db8::1", "::1"}), std::vector<std::string>{"::1"});
  ASSERT_EQ(dp_->IPv6Sockets().size(), 1u);

  // The new socket is served: a phone reaches the data plane over it.
  uint16_t v6Port = dp_->IPv6Sockets().front()->localPort;
  auto p6 = network::ListenUDP6Only(*base::Context::Background(), "[::1]:0");
  ASSERT_TRUE(p6.has_value());
  base::Bytes token(8, 0x11), nonce(16, 0x22);
  base::Bytes probe;
  (void)protocol::SealWithAEADInto(probe, protocol::TypeProbe, 0, protocol::RandomNonceCounter(false),
                                   protocol::EncodeProbe(token, nonce), protocol::AEAD::New(secret_)->get());
  (void)p6->SendTo(probe, *network::UDPAddr::Parse("[::1]:" + std::to_string(v6Port)));
  EXPECT_TRUE(eventually([&] { return host_.handshakes().size() == 1; }));

  // An address no longer asked for loses its socket.
  EXPECT_EQ(dp_->BindIPv6Addresses({}, 0, {}), std::make_pair(0, 1));
  EXPECT_TRUE(dp_->BoundIPv6Addresses({"::1"}).empty());
  EXPECT_TRUE(dp_->IPv6Sockets().empty());
}

}  // namespace dataplanetest
}  // namespace tessaro::relay
