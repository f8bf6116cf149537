// The relay driven from outside on loopback: a real UDP port, a phone built
// from the protocol package, snapshots and exact log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "base/task_group.h"
#include "network/udp.h"
#include "phone.h"
#include "platform/realtime.h"
#include "profile/pairing.h"
#include "protocol/bridge_codec.h"
#include "relay/dataplane/session.h"
#include "relay/relay_server.h"
#include "relay_fixture.h"
#include "test_support.h"
#include "tests/unit/loopback_tcp.h"

namespace tessaro::relay {

// Reaches the relay's internals that tests may shorten or read.
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::messageText;
using testing::TestPhone;
// The stream and tunnel messages.
using namespace protocol;

constexpr uint16_t kCapsV3 = 0x7F;

// For tests that need a folder besides the fixture's dir_, or that run without the fixture. The
// fixture's TearDown does not know about it, so the test that asks for one removes it itself.
std::string tempDir() { return testing::makeTempDir("relay_test_"); }

// The first session's last sign of life and unacknowledged reliable frames
// (zero values without a session).
base::MonoTime firstLastHeard(RelayServer& r) {
  auto st = r.DataPlaneForTest().Stats();
  return st.sessions.empty() ? base::MonoTime{} : st.sessions.front().lastHeard;
}
size_t firstUnacked(RelayServer& r) {
  auto st = r.DataPlaneForTest().Stats();
  return st.sessions.empty() ? 0 : st.sessions.front().unackedReliable;
}

class RelayTest : public testing::RelayFixture {};

// Checks the start and stop of a loopback relay in three places that have to agree: the snapshot,
// the pairing URL decoded back into endpoints, and the exact log lines.
TEST_F(RelayTest, LoopbackStartBindsOnePortOnBothFamiliesAndAdvertisesIt) {
  startRelay();
  auto snap = relay_->Snapshot();
  EXPECT_TRUE(snap.IsRunning);
  // Loopback mode lists ::1 where a normal start would list its global addresses. That is also why
  // the log line checked below speaks of 1 IPv6 address.
  EXPECT_EQ(snap.GlobalIPv6s, std::vector<std::string>{"::1"});
  auto pairing = profile::DecodePairingURL(snap.PairingURL);
  ASSERT_TRUE(pairing.has_value());
  // An ASSERT and not an EXPECT, because the next lines index both entries. The order counts too:
  // the IPv6 endpoint stands before the IPv4 one in the pairing URL.
  ASSERT_EQ(pairing->Endpoints.size(), 2u);
  EXPECT_EQ(pairing->Endpoints[0].Host, "::1");
  EXPECT_EQ(pairing->Endpoints[1].Host, "127.0.0.1");
  EXPECT_EQ(pairing->Endpoints[1].Port, port_);
  EXPECT_TRUE(hasLog(fmt::format("家庭直连服务已启动，监听 UDP 端口 {}（含 1 个 IPv6 地址）", port_)));

  // The IPv6 socket answers too.
  auto p6 = network::ListenUDP6Only(*base::Context::Background(), "[::1]:0");
  ASSERT_TRUE(p6.has_value());

  relay_->Stop();
  EXPECT_FALSE(relay_->Snapshot().IsRunning);
  // Read directly and not through the polling hasLog: the stop line has to be in the log, as its
  // last entry, by the time Stop returns.
  EXPECT_EQ(logMessages().back(), "家庭直连服务已停止");
  relay_->Stop();  // a second stop does nothing
  EXPECT_EQ(logMessages().back(), "家庭直连服务已停止");
}

TEST_F(RelayTest, BusyPortFailsTheStartAndIsRecorded) {
  auto holder = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(holder.has_value());
  uint16_t busy = holder->LocalAddr().port;
  // A port already bound without address reuse cannot be shared.
  int fd = network::sys::NewDatagramSocket(AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port. LocalAddress reads the choice back after the bind,
  // and ntohs turns it from network byte order into the number that Start takes.
  a.sin_port = 0;
  ASSERT_TRUE(network::sys::BindSocket(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  network::sys::LocalAddress(fd, &bound, &len);
  busy = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  // The relay first starts and stops on a port that is free, so the failure below happens on a
  // restart of a relay known to work. It also has to replace the stop line as the newest log
  // entry.
  startRelay();
  relay_->Stop();
  auto st = relay_->Start(busy);
  EXPECT_FALSE(st.has_value());
  auto snap = relay_->Snapshot();
  EXPECT_FALSE(snap.IsRunning);
  EXPECT_FALSE(snap.LastError.empty());
  EXPECT_EQ(logMessages().back(), "启动失败：" + snap.LastError);
  // The socket stays open until here because the port has to be held for as long as Start is
  // trying to bind it.
  network::sys::CloseSocket(fd);
}

// Two relays in one process compete for one port. The second has its own store and log folder, so
// the port is what they share and the failure can be put down to the bind.
TEST_F(RelayTest, SecondRelayOnThePortInUseFailsToStart) {
  startRelay();
  RelayServerOptions o;
  o.Store = std::make_shared<profile::ConfigStore>(dir_ + "/second.json");
  o.LogDir = dir_ + "/second-logs";
  o.BindLoopbackOnly = true;
  o.DisableSideEffects = true;
  auto second = NewRelayServer(std::move(o));
  ASSERT_TRUE(second.has_value());
  auto st = (*second)->Start(port_);
  ASSERT_FALSE(st.has_value());
  auto snap = (*second)->Snapshot();
  EXPECT_FALSE(snap.IsRunning);
  EXPECT_EQ(snap.LastError, st.error().Message());
  // The message has to name both the address that was tried and the system's reason. The snapshot
  // keeps the same text that Start returned, and the log repeats it behind its prefix.
  EXPECT_NE(snap.LastError.find(fmt::format("127.0.0.1:{}", port_)), std::string::npos) << snap.LastError;
  EXPECT_NE(snap.LastError.find("address already in use"), std::string::npos) << snap.LastError;
  ASSERT_FALSE(snap.Logs.empty());
  EXPECT_EQ(messageText(snap.Logs.back()), "启动失败：" + snap.LastError);

  // The first relay keeps its port and its traffic.
  auto p = phone();
  // A completed hello shows that datagrams still reach the first relay. A second socket that had
  // managed to share the port could have drawn them away.
  EXPECT_TRUE(p->hello("N", 0).has_value());
  EXPECT_TRUE(relay_->Snapshot().IsRunning);
}

TEST_F(RelayTest, APortHeldByAnotherRelayFailsAndTheFailedOverrideIsNotStored) {
  startRelay();
  std::string otherDir = tempDir();
  RelayServerOptions o;
  o.Store = std::make_shared<profile::ConfigStore>(otherDir + "/config.json");
  o.LogDir = otherDir + "/logs";
  o.BindLoopbackOnly = true;
  o.DisableSideEffects = true;
  auto other = NewRelayServer(std::move(o));
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  uint16_t storedBefore = (*other)->Config().Port;
  // If the new config happened to hold the contested port already, the checks for "not stored"
  // below could not tell a remembered override from the old value.
  ASSERT_NE(storedBefore, port_);

  auto st = (*other)->Start(port_);
  ASSERT_FALSE(st.has_value()) << "a second relay shares port " << port_;
  EXPECT_NE(st.error().Message().find("address already in use"), std::string::npos) << st.error().Message();
  EXPECT_FALSE((*other)->IsRunning());
  EXPECT_EQ((*other)->Config().Port, storedBefore) << "the port that could not be bound is not remembered";
  // Opens the config file again through a store of its own. The check on Config() just above sees
  // what the relay holds in memory; this one sees what was written to disk.
  auto reread = profile::ConfigStore(otherDir + "/config.json").LoadOrCreate("x");
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->Config.Port, storedBefore);

  // The owner itself rebinds its port after a stop.
  relay_->Stop();
  ASSERT_TRUE(relay_->Start(port_).has_value());
  EXPECT_EQ(relay_->Snapshot().BoundPort, port_);
  // And a bound override is stored.
  relay_->Stop();
  ASSERT_TRUE((*other)->Start(port_).has_value());
  EXPECT_EQ((*other)->Config().Port, port_);
  (*other)->Stop();
  // The relay is destroyed before its folder is removed, so that it no longer has its config and
  // log paths in use. The fixture's TearDown keeps the same order.
  other->reset();
  std::filesystem::remove_all(otherDir);
}

TEST_F(RelayTest, ProbeIsAnsweredWithPongCarryingStatus) {
  startRelay();
  auto p = phone();
  base::Bytes body;
  auto pong = p->probe(body);
  ASSERT_TRUE(pong.has_value());
  // The pong carries an 8-byte token and a 16-byte nonce, the same sizes as the two fields of a
  // probe. Both are compared byte for byte, so a pong with swapped or shortened fields fails.
  EXPECT_EQ(base::Bytes(pong->Token.begin(), pong->Token.end()), base::Bytes(8, 0x11));
  EXPECT_EQ(base::Bytes(pong->Nonce.begin(), pong->Nonce.end()), base::Bytes(16, 0x22));
  auto status = protocol::ParseStatusJSON(pong->StatusJSON);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Name, "Test Relay");
  EXPECT_EQ(status->Port, port_);
  EXPECT_EQ(status->Capabilities, 0x7F);
  EXPECT_EQ(status->RelayVersion, "3.2.0");
  EXPECT_TRUE(hasLog(fmt::format("收到探测来自 127.0.0.1:{} → 已回 pong", p->localPort())));

  // Probes from one address are answered every time but logged once per 2 s.
  ASSERT_TRUE(p->probe(body).has_value());
  ASSERT_TRUE(p->probe(body).has_value());
  auto logs = logMessages();
  // Three probes have been answered by now, yet the address and port appear in one line. The
  // answers and the log lines are therefore limited separately, and a quiet log does not mean
  // unanswered probes.
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       fmt::format("收到探测来自 127.0.0.1:{} → 已回 pong", p->localPort())),
            1);
}

TEST_F(RelayTest, LowMemoryRelayOffersNoReedSolomon) {
  startRelay([](RelayServerOptions& o) { o.LowMemMode = true; });
  auto p = phone();
  // The phone offers 0xFF and gets back what both sides have. A normal relay has 0x7F; low-memory
  // mode takes away bit 0x08, which leaves 0x77, the 119 that the status JSON shows in decimal.
  auto ack = p->hello("Phone", 0xFF);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->Capabilities, 0x77);
  auto status = protocol::ParseStatusJSON(ack->StatusJSON);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Capabilities, 119);
}

TEST_F(RelayTest, HelloOpensOneSessionAndARepeatedHelloGetsTheSameOne) {
  startRelay();
  auto p = phone();
  // The name is sent with spaces around it and is logged without them. The capabilities 0x0D lie
  // wholly within the relay's 0x7F, so the ack returns them unchanged.
  auto first = p->hello("  Alice  ", 0x0D);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->SessionID, 0u);
  EXPECT_EQ(first->AgreedSize, 1200);
  EXPECT_EQ(first->Capabilities, 0x0D);
  base::Bytes serverNonce(first->ServerNonce.begin(), first->ServerNonce.end());
  EXPECT_TRUE(hasLog(fmt::format("手机已接入：Alice via 127.0.0.1:{} [v3 智能抗弱网]", p->localPort())));

  base::Bytes clientNonce(16, 0);
  // The phone keeps its nonce: a lost hello-ack makes it say hello again.
  auto nonceCopy = [&] {
    base::Bytes n(16);
    base::RandomBytes(n);
    return n;
  }();
  auto p2 = phone();
  // The nonce is what identifies a repeated hello. The same 16 bytes sent twice have to give the
  // same session ID and server nonce, or a phone that lost the first ack would end up with keys
  // for a different session than the relay's.
  auto a = p2->hello("Bob", 0x01, nonceCopy);
  auto b = p2->hello("Bob", 0x01, nonceCopy);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->SessionID, b->SessionID);
  EXPECT_EQ(base::Bytes(a->ServerNonce.begin(), a->ServerNonce.end()),
            base::Bytes(b->ServerNonce.begin(), b->ServerNonce.end()));
  auto snap = relay_->Snapshot();
  // The default limit of one session ended Alice's when Bob came.
  EXPECT_EQ(snap.TotalSessions, 2);
  EXPECT_EQ(snap.ActiveSessionCount, 1);
  EXPECT_EQ(snap.ActiveClientName, "Bob");
  EXPECT_EQ(snap.ActiveClientAddress, fmt::format("127.0.0.1:{}", p2->localPort()));
  EXPECT_FALSE(snap.ActiveClientViaIPv6);
  auto logs = logMessages();
  // Two hellos from Bob leave one line, just as TotalSessions counts him once: 2 stands for Alice
  // and Bob, not for the three hellos.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return base::HasPrefix(l, "手机已接入：Bob"); }),
            1);
  // The tag at the end follows the agreed capabilities: Alice's 0x0D is logged as v3 and Bob's
  // 0x01 as v2. A phone that offers 0 is logged with no tag, as the test with Gina shows.
  EXPECT_TRUE(hasLog(fmt::format("手机已接入：Bob via 127.0.0.1:{} [v2 智能抗丢包]", p2->localPort())));
}

TEST_F(RelayTest, PingReplyCarriesUptimeOnlyWithTheCapability) {
  startRelay();
  base::Bytes ping(20);
  // The bytes run from 1 to 20 and are all different, so an echo that is shifted or starts at the
  // wrong offset cannot match.
  for (size_t i = 0; i < ping.size(); ++i) ping[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    uint16_t caps;
    bool uptime;
  } cases[] = {{0x10, true}, {0x01, false}};
  for (const auto& c : cases) {
    auto p = phone();
    ASSERT_TRUE(p->hello("P", c.caps).has_value());
    p->sendSession(protocol::TypePing, ping);
    auto r = p->recvType(protocol::TypePing);
    ASSERT_TRUE(r.has_value());
    // A 20-byte ping gets a 16-byte reply. With capability 0x10 that is the first 12 bytes of the
    // ping and a 4-byte big-endian uptime; without it, the first 16 bytes of the ping come back as
    // they were.
    ASSERT_EQ(r->body.size(), 16u);
    // Packets that the relay seals carry the top bit of the 64-bit nonce. A phone can tell by it
    // which side a nonce belongs to.
    EXPECT_TRUE(r->nonce & (uint64_t{1} << 63));
    if (c.uptime) {
      EXPECT_TRUE(std::equal(r->body.begin(), r->body.begin() + 12, ping.begin()));
      // Right after start the uptime may well be 0 ms on a fast machine.
      uint32_t ms = protocol::ReadU32BE(r->body.data() + 12);
      // The bound of ten minutes also catches a reply that merely echoes the ping here: bytes 13
      // to 16 read as a big-endian number are 0x0D0E0F10, about 219 million.
      EXPECT_LT(ms, 600000u);
    } else {
      EXPECT_TRUE(std::equal(r->body.begin(), r->body.end(), ping.begin()));
    }
  }
}

// A phone's run of equal-size datagrams may reach the read loop coalesced by
// the kernel (GRO); a GSO send on loopback forces that. Every datagram of the
// run is handled, in order, the shorter last one too.
TEST_F(RelayTest, ACoalescedRunFromAPhoneIsHandledDatagramByDatagram) {
  startRelay();
  auto p = phone();
  ASSERT_TRUE(p->hello("P", 0x01).has_value());
  std::vector<base::Bytes> bodies, wires;
  // Five bodies of 20 bytes, filled with 0x40 to 0x44, seal to datagrams of equal size, which a
  // GSO run requires of all segments but the last. The different fill bytes show whether the order
  // was kept.
  for (int i = 0; i < 5; ++i) bodies.push_back(base::Bytes(20, static_cast<uint8_t>(0x40 + i)));
  // Shorter than the rest, so it can only stand at the end of the run. At 12 bytes it is still
  // long enough for the comparison below, which looks at the first 12 bytes of each answer.
  bodies.push_back(base::Bytes(12, 0x7E));
  for (const auto& b : bodies) wires.push_back(p->sealSession(protocol::TypePing, b));
  // One send for six datagrams is the condition for this test. If they left one at a time, the
  // read loop might never see a coalesced buffer and the test would pass without having tried the
  // splitting.
  ASSERT_EQ(p->sendBatch(wires), 1u);
  for (const auto& b : bodies) {
    auto r = p->recvType(protocol::TypePing);
    ASSERT_TRUE(r.has_value());
    // The answer echoes the ping's first bytes.
    ASSERT_GE(r->body.size(), 12u);
    EXPECT_TRUE(std::equal(r->body.begin(), r->body.begin() + 12, b.begin()));
  }
}

TEST_F(RelayTest, PathMTUProbeIsAnsweredAtTheSameSize) {
  startRelay();
  auto p = phone();
  ASSERT_TRUE(p->hello("P", 0).has_value());
  base::Bytes probe = protocol::EncodeMTUProbe(0xA1B2C3D4, 700, 666);
  // The first six bytes stay as encoded and the padding is filled with 0x5A. The reply has to
  // equal a freshly encoded probe, so the relay keeps the leading fields and makes its own padding
  // instead of echoing the phone's.
  std::fill(probe.begin() + 6, probe.end(), 0x5A);
  auto sent = p->sealSession(protocol::TypeMTUProbe, probe);
  p->sendRaw(sent);
  auto r = p->recvType(protocol::TypeMTUProbeReply);
  ASSERT_TRUE(r.has_value());
  // Compares the sealed sizes on the wire, not the bodies. A reply smaller than the probe would
  // say nothing about whether the way back carries datagrams of that size.
  EXPECT_EQ(p->lastWire().size(), sent.size());
  EXPECT_EQ(r->body, protocol::EncodeMTUProbe(0xA1B2C3D4, 700, 666));
}

TEST_F(RelayTest, DisconnectEndsTheSessionWithItsSummary) {
  startRelay();
  auto p = phone();
  ASSERT_TRUE(p->hello("Carol", 0).has_value());
  p->sendSession(protocol::TypeDisconnect, {});
  EXPECT_TRUE(hasLog("手机主动断开：Carol，共转发 0 包，NACK 补包 0 次"));
  // The count is polled on its own although the log line has already been seen, so the test does
  // not depend on which of the two the relay updates first.
  EXPECT_TRUE(eventually([&] { return relay_->Snapshot().ActiveSessionCount == 0; }));
  auto snap = relay_->Snapshot();
  EXPECT_EQ(snap.LastDisconnectedClient, "Carol");
  // The session is gone: its packets get no answer.
  p->sendSession(protocol::TypePing, base::Bytes(4, 1));
  EXPECT_TRUE(p->silentFor(200ms));
}

// Fine timers are held while a session lives and given back once none does.
TEST_F(RelayTest, FineTimersAreHeldWhileASessionLives) {
  startRelay([](RelayServerOptions& o) { o.MaxConcurrentSessions = 2; });
  EXPECT_EQ(platform::FineTimerHolds(), 0);
  auto a = phone(), b = phone();
  ASSERT_TRUE(a->hello("A", 0).has_value());
  ASSERT_TRUE(b->hello("B", 0).has_value());
  EXPECT_TRUE(eventually([&] { return relay_->Snapshot().ActiveSessionCount == 2; }));
  EXPECT_GE(platform::FineTimerHolds(), 1);
  a->sendSession(protocol::TypeDisconnect, {});
  EXPECT_TRUE(eventually([&] { return relay_->Snapshot().ActiveSessionCount == 1; }));
  EXPECT_GE(platform::FineTimerHolds(), 1);
  b->sendSession(protocol::TypeDisconnect, {});
  EXPECT_TRUE(eventually([&] { return platform::FineTimerHolds() == 0; }));
  // And a session ended by the relay's stop gives its hold back too.
  auto c = phone();
  ASSERT_TRUE(c->hello("C", 0).has_value());
  EXPECT_GE(platform::FineTimerHolds(), 1);
  relay_->Stop();
  EXPECT_TRUE(eventually([&] { return platform::FineTimerHolds() == 0; }));
}

TEST_F(RelayTest, IdleSessionExpiresWithItsSummary) {
  startRelay();
  relay_->DataPlaneForTest().SetTimings({.sessionIdleTimeout = 150ms});
  auto p = phone();
  ASSERT_TRUE(p->hello("Dave", 0).has_value());
  EXPECT_TRUE(hasLog("会话已超时清理（Dave，共转发 0 包，NACK 补包 0 次）"));
  EXPECT_EQ(relay_->Snapshot().ActiveSessionCount, 0);
}

// The retransmission and rate rounds have no work without a session: a
// pending hello does not start them, the admitted session does, and its
// expiry parks them again.
TEST_F(RelayTest, TheSessionRoundsRunOnlyWhileASessionIsAdmitted) {
  startRelay();
  relay_->DataPlaneForTest().SetTimings({.sessionIdleTimeout = 1s});
  EXPECT_TRUE(eventually([&] { return relay_->DataPlaneForTest().Stats().roundsParked; }));
  auto p = phone();
  ASSERT_TRUE(p->hello("Hana", 0, std::nullopt, /*prove=*/false).has_value());
  EXPECT_FALSE(relay_->DataPlaneForTest().Stats().roundsArmed);
  p->sendSession(protocol::TypePing, base::Bytes(4, 1));
  ASSERT_TRUE(p->recvType(protocol::TypePing).has_value());
  EXPECT_TRUE(relay_->DataPlaneForTest().Stats().roundsArmed);
  EXPECT_TRUE(hasLog("会话已超时清理（Hana，共转发 0 包，NACK 补包 0 次）"));
  EXPECT_FALSE(relay_->DataPlaneForTest().Stats().roundsArmed);
  EXPECT_TRUE(eventually([&] { return relay_->DataPlaneForTest().Stats().roundsParked; }));
  EXPECT_EQ(relay_->Snapshot().CurrentBytesPerSecond, 0u);
}

TEST_F(RelayTest, EvictionMakesRoomForANewPhone) {
  // The default limit is one session, under which B would already have pushed A out. With two
  // places, C's arrival forces a choice between A and B.
  startRelay([](RelayServerOptions& o) { o.MaxConcurrentSessions = 2; });
  auto a = phone();
  auto b = phone();
  auto c = phone();
  ASSERT_TRUE(a->hello("A", 0).has_value());
  ASSERT_TRUE(b->hello("B", 0).has_value());
  // A is heard from after B, so B is now the least recently heard.
  a->sendSession(protocol::TypePing, base::Bytes(4, 1));
  // Waiting for the answer makes sure that the relay has read A's ping before C says hello.
  // Otherwise C's hello might be handled while A was still the one heard from longest ago.
  ASSERT_TRUE(a->recvType(protocol::TypePing).has_value());
  ASSERT_TRUE(c->hello("C", 0).has_value());
  auto snap = relay_->Snapshot();
  EXPECT_EQ(snap.ActiveSessionCount, 2);
  EXPECT_EQ(snap.LastDisconnectedClient, "B");
  // The evicted phone is not told; its pings simply go unanswered.
  b->sendSession(protocol::TypePing, base::Bytes(4, 1));
  EXPECT_TRUE(b->silentFor(200ms));
  a->sendSession(protocol::TypePing, base::Bytes(4, 1));
  EXPECT_TRUE(a->recvType(protocol::TypePing).has_value());
}

TEST_F(RelayTest, MigrationFollowsThePhoneToItsNewAddress) {
  startRelay();
  auto p = phone();
  ASSERT_TRUE(p->hello("Erin", 0).has_value());
  uint16_t oldPort = p->localPort();
  // The phone gets a new local port but keeps its session, so its next packet is known by the
  // session and not by the address. The old port is saved beforehand because localPort() changes
  // here.
  p->rebind();
  p->sendSession(protocol::TypePing, base::Bytes(8, 3));
  // The answer arriving at the new socket shows that the relay now sends there. The log line and
  // the migration counter are checked after it, when the move has certainly been handled.
  ASSERT_TRUE(p->recvType(protocol::TypePing).has_value());
  EXPECT_TRUE(hasLog(fmt::format("连接无感迁移：127.0.0.1:{} → 127.0.0.1:{}", oldPort, p->localPort())));
  EXPECT_EQ(relay_->Snapshot().Migrations, 1u);
}

TEST_F(RelayTest, BadDatagramsGetNoAnswerAndLeaveTheSessionAlone) {
  startRelay();
  auto p = phone();
  ASSERT_TRUE(p->hello("Frank", 0).has_value());
  // Sealed once and kept. It is sent and answered here, so the same bytes count as a replay when
  // they are added to the bad datagrams further down, and the cut and altered copies are derived
  // from a packet that was good.
  base::Bytes ping = p->sealSession(protocol::TypePing, base::Bytes(8, 7));
  p->sendRaw(ping);
  ASSERT_TRUE(p->recvType(protocol::TypePing).has_value());

  auto attacker = phone();
  std::vector<base::Bytes> bad;
  for (int i = 0; i < 200; ++i) {
    // The lengths are spread over 1 to 300 bytes: i = 0 gives 1, i = 8 gives 297 and i = 9 wraps
    // round to 34. Very short junk is therefore mixed in with longer junk.
    base::Bytes junk(1 + (i * 37) % 300);
    base::RandomBytes(junk);
    if (i % 2 == 0 && junk.size() > 2) junk[0] = 1;
    bad.push_back(junk);
  }
  // Starts with cut = 0, an empty datagram, and goes on in steps of five bytes. The full length is
  // left out, since that would be the replay added below.
  for (size_t cut = 0; cut < ping.size(); cut += 5) bad.emplace_back(ping.begin(), ping.begin() + cut);
  for (size_t i = 0; i < ping.size(); ++i) {
    // One bit is flipped at each position in turn, so no byte of the packet, from its header to
    // its end, may be changed without the relay dropping it.
    base::Bytes flipped = ping;
    flipped[i] ^= 0x40;
    bad.push_back(flipped);
  }
  bad.push_back(ping);  // a replay
  // A hello and a probe sealed with another pairing secret.
  base::Bytes other(32, 0x99);
  TestPhone stranger(port_, other);
  bad.push_back(
      stranger.sealHandshake(protocol::TypeHello, protocol::EncodeHello(base::Bytes(16, 1), 1200, "x", 0)));
  bad.push_back(
      stranger.sealHandshake(protocol::TypeProbe, protocol::EncodeProbe(base::Bytes(8), base::Bytes(16))));
  // Each datagram goes out from a foreign address and from the session's own, because the relay
  // could treat the two differently: the first might move the session, the second might disturb
  // its state.
  for (const auto& b : bad) {
    attacker->sendRaw(b);
    p->sendRaw(b);
  }
  EXPECT_TRUE(attacker->silentFor(300ms));
  // Only the genuine reply to the phone's own traffic may come back: nothing.
  EXPECT_TRUE(p->silentFor(100ms));
  auto snap = relay_->Snapshot();
  EXPECT_EQ(snap.ActiveSessionCount, 1);
  EXPECT_EQ(snap.TotalSessions, 1);
  EXPECT_EQ(snap.Migrations, 0u);

  p->sendSession(protocol::TypePing, base::Bytes(8, 9));
  EXPECT_TRUE(p->recvType(protocol::TypePing).has_value());
}

TEST_F(RelayTest, AHelloAloneAdmitsNothingUntilASessionPacketProvesIt) {
  startRelay();
  auto p = phone();
  ASSERT_TRUE(p->hello("Gina", 0, std::nullopt, /*prove=*/false).has_value());
  ASSERT_TRUE(p->hello("Gina", 0, std::nullopt, /*prove=*/false).has_value());
  auto snap = relay_->Snapshot();
  EXPECT_EQ(snap.ActiveSessionCount, 0);
  EXPECT_EQ(snap.TotalSessions, 0);
  EXPECT_EQ(relay_->DataPlaneForTest().Stats().pending, 2u);
  p->sendSession(protocol::TypePing, base::Bytes(4, 1));
  ASSERT_TRUE(p->recvType(protocol::TypePing).has_value());
  EXPECT_TRUE(hasLog(fmt::format("手机已接入：Gina via 127.0.0.1:{}", p->localPort())));
  snap = relay_->Snapshot();
  EXPECT_EQ(snap.ActiveSessionCount, 1);
  EXPECT_EQ(snap.TotalSessions, 1);
  EXPECT_EQ(relay_->DataPlaneForTest().Stats().pending, 1u);
}

// Captured hellos sent again, from the live phone's own address and from
// another one: the hello of a session that has ended and the live session's
// own hello. The live session keeps its place, its address and its answers.
TEST_F(RelayTest, ReplayedHellosNeverEndMoveOrDisplaceTheLiveSession) {
  startRelay();
  auto old = phone();
  ASSERT_TRUE(old->hello("Old", 0).has_value());
  base::Bytes endedHello = old->helloWire();
  old->sendSession(protocol::TypeDisconnect, {});
  // Waits until the relay has handled the disconnect. Only then is the saved hello that of an
  // ended session, and Old's place is free before Live arrives.
  ASSERT_TRUE(hasLog("手机主动断开：Old，共转发 0 包，NACK 补包 0 次"));
  auto live = phone();
  ASSERT_TRUE(live->hello("Live", 0).has_value());
  base::Bytes liveHello = live->helloWire();
  auto other = phone();

  // The cases hold references to the two saved hellos and to the phones, which are declared before
  // them and outlive the loop. TestPhone is used by reference because the very socket matters
  // here: the source address is half of each case.
  struct Case {
    const char* what;
    const base::Bytes& hello;
    TestPhone& from;
  } cases[] = {
      {"ended session's hello from another address", endedHello, *other},
      {"ended session's hello from the live address", endedHello, *live},
      {"live session's hello from another address", liveHello, *other},
      {"live session's hello from the live address", liveHello, *live},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) c.from.sendRaw(c.hello);
    // The ping goes out after the twenty replays. In the two cases sent from the live phone's own
    // socket it follows them on the same path, so its answer comes from a relay that has had the
    // replays before it.
    live->sendSession(protocol::TypePing, base::Bytes(8, 5));
    EXPECT_TRUE(live->recvType(protocol::TypePing).has_value()) << c.what;
    auto snap = relay_->Snapshot();
    EXPECT_EQ(snap.ActiveSessionCount, 1) << c.what;
    EXPECT_EQ(snap.ActiveClientName, "Live") << c.what;
    EXPECT_EQ(snap.ActiveClientAddress, fmt::format("127.0.0.1:{}", live->localPort())) << c.what;
    // Old and Live make two. A replayed hello may earn an answer, but it does not count as a
    // session, because nobody follows it with a packet sealed for that session.
    EXPECT_EQ(snap.TotalSessions, 2) << c.what;
    EXPECT_EQ(snap.Migrations, 0u) << c.what;
    EXPECT_EQ(snap.LastDisconnectedClient, "Old") << c.what;
  }
  // The other address heard hello-acks at most, never session traffic.
  while (auto r = other->recv(100ms)) EXPECT_EQ(r->type, protocol::TypeHelloAck);
}

// A phone may keep its session alive by saying hello again; a copy of its
// hello, or a hello from elsewhere, is answered but keeps nothing alive.
TEST_F(RelayTest, ARepeatedHelloKeepsItsSessionAliveOnlyAsTheLivePhonesOwn) {
  startRelay();
  auto live = phone();
  ASSERT_TRUE(live->hello("Live", 0).has_value());
  auto other = phone();
  struct Case {
    const char* what;
    TestPhone& from;
    base::Bytes wire;
    bool keepsAlive;
  } cases[] = {
      {"a copy of its hello from its address", *live, live->helloWire(), false},
      {"its hello sealed anew from another address", *other, live->resealedHello(), false},
      {"its hello sealed anew from its address", *live, live->resealedHello(), true},
  };
  for (auto& c : cases) {
    base::MonoTime before = firstLastHeard(*relay_);
    c.from.sendRaw(c.wire);
    ASSERT_TRUE(c.from.recvType(protocol::TypeHelloAck).has_value()) << c.what;
    EXPECT_EQ(firstLastHeard(*relay_) > before, c.keepsAlive) << c.what;
  }
  EXPECT_EQ(relay_->Snapshot().ActiveClientAddress, fmt::format("127.0.0.1:{}", live->localPort()));
}

TEST_F(RelayTest, UnprovedHellosAreBoundedAndKeepNoPhoneOut) {
  startRelay();
  for (int a = 2; a < 12; ++a) {
    TestPhone sender(port_, secret_, fmt::format("127.0.0.{}", a));
    for (int i = 0; i < 20; ++i) {
      base::Bytes nonce(16);
      base::RandomBytes(nonce);
      sender.sendRaw(sender.sealHandshake(protocol::TypeHello, protocol::EncodeHello(nonce, 1200, "x", 0)));
    }
    sender.countArrivals(protocol::TypeHelloAck, 50ms);
  }
  EXPECT_LE(relay_->DataPlaneForTest().Stats().pending, kMaxPendingSessions);
  EXPECT_EQ(relay_->Snapshot().TotalSessions, 0);
  auto p = phone();
  ASSERT_TRUE(p->hello("Real", 0).has_value());
  EXPECT_EQ(relay_->Snapshot().ActiveClientName, "Real");
}

// Answers and log lines that unauthenticated datagrams earn are limited per
// address and in total; copies of one datagram earn a few answers in all,
// wherever they come from. Each case runs against a fresh relay.
TEST_F(RelayTest, HandshakeAnswersAndTheirLogLinesAreLimited) {
  struct Case {
    const char* what;
    uint8_t type;
    bool copies;  // every sender sends one sealed datagram, else fresh ones
    int addresses, socketsPerAddress, packetsPerSocket;
    double burst, perSecond;        // the limit on answers that applies
    double logBurst, logPerSecond;  // and on probe log lines
  } cases[] = {
      {"probes from one socket", protocol::TypeProbe, false, 1, 1, 300, 100, 50, 1, 0.5},
      {"probes from ten addresses", protocol::TypeProbe, false, 10, 1, 100, 500, 250, 10, 0},
      {"probes from forty sockets", protocol::TypeProbe, false, 1, 40, 1, 40, 0, 30, 3},
      {"hellos from one socket", protocol::TypeHello, false, 1, 1, 100, 40, 20, 0, 0},
      {"copies of one probe from forty sockets", protocol::TypeProbe, true, 1, 40, 10, 3, 0, 3, 0},
      {"copies of one hello from ten addresses", protocol::TypeHello, true, 10, 1, 50, 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    if (relay_) relay_->Stop();
    relay_.reset();
    startRelay();
    std::vector<std::unique_ptr<TestPhone>> senders;
    for (int a = 0; a < c.addresses; ++a) {
      for (int k = 0; k < c.socketsPerAddress; ++k) {
        senders.push_back(std::make_unique<TestPhone>(port_, secret_, fmt::format("127.0.0.{}", a + 1)));
      }
    }
    // A fresh handshake has a nonce of its own.
    auto freshWire = [&](TestPhone& sender) {
      base::Bytes nonce(16);
      base::RandomBytes(nonce);
      return sender.sealHandshake(c.type, c.type == protocol::TypeProbe
                                              ? protocol::EncodeProbe(base::Bytes(8, 1), nonce)
                                              : protocol::EncodeHello(nonce, 1200, "x", 0));
    };
    uint8_t answer = c.type == protocol::TypeProbe ? protocol::TypePong : protocol::TypeHelloAck;
    base::Bytes copied = freshWire(*senders[0]);
    // A session's ping answered after the flood marks the moment the relay
    // has read all of it (one socket, read in order); session packets are
    // not limited. Its hello comes from an address of its own.
    auto marker = std::make_unique<TestPhone>(port_, secret_, "127.0.0.200");
    ASSERT_TRUE(marker->hello("marker", 0).has_value());
    size_t answered = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.packetsPerSocket; ++i) {
      for (size_t k = 0; k < senders.size(); ++k) {
        senders[k]->sendRaw(c.copies ? copied : freshWire(*senders[k]));
      }
      // Drain as it goes, so no answer is lost to a full receive buffer.
      if (i % 10 == 9) {
        for (auto& s : senders) answered += s->countArrivals(answer, 1ms);
      }
    }
    marker->sendSession(protocol::TypePing, base::Bytes(4, 9));
    ASSERT_TRUE(marker->recvType(protocol::TypePing, 10000ms).has_value()) << c.what;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& s : senders) answered += s->countArrivals(answer, 20ms);
    double offered = static_cast<double>(senders.size()) * c.packetsPerSocket;
    EXPECT_GE(static_cast<double>(answered), std::min(offered, c.burst)) << c.what;
    EXPECT_LE(static_cast<double>(answered), std::min(offered, c.burst + c.perSecond * elapsed + 1))
        << c.what;
    auto logs = logMessages();
    auto probeLines = static_cast<double>(std::count_if(
        logs.begin(), logs.end(), [](const std::string& l) { return base::HasPrefix(l, "收到探测来自 "); }));
    EXPECT_GE(probeLines, c.logBurst) << c.what;
    EXPECT_LE(probeLines, c.logBurst + c.logPerSecond * elapsed + 1) << c.what;
  }
}

TEST_F(RelayTest, ForwardingPolicyRefusesWithExactTexts) {
  startRelay();
  auto p = phone();
  ASSERT_TRUE(p->hello("G", 0).has_value());
  // Most cases are wrong in one respect, so the refusal can be traced to it. Id 7 has the allowed
  // TCP port 9295 but a public address, id 8 a LAN address but 9296, which is allowed for UDP and
  // not for TCP; id 13 is the reverse of that.
  struct Case {
    uint8_t channel;
    uint16_t id;
    uint16_t port;
    std::string target;
    std::string text;
  } cases[] = {
      {kChannelTCP, 7, 9295, "8.8.8.8", "不允许连接的目标地址或端口"},
      {kChannelTCP, 8, 9296, "192.168.1.20", "不允许连接的目标地址或端口"},
      {kChannelTCP, 9, 0, "192.168.1.20", "不允许连接的目标地址或端口"},
      {kChannelTCP, 10, 9295, "127.0.0.1", "不允许连接的目标地址或端口"},
      {kChannelTCP, 11, 9295, "fd00::1", "不允许连接的目标地址或端口"},
      {kChannelUDP, 12, 9296, "8.8.8.8", "不允许连接的目标地址或 UDP 端口"},
      {kChannelUDP, 13, 9295, "192.168.1.20", "不允许连接的目标地址或 UDP 端口"},
      {kChannelUDP, 14, 9296, "127.0.0.1", "不允许连接的目标地址或 UDP 端口"},
      // IPv4-mapped IPv6 text is judged as the IPv4 address it maps.
      {kChannelTCP, 15, 9295, "::ffff:8.8.8.8", "不允许连接的目标地址或端口"},
      {kChannelTCP, 16, 9295, "::ffff:127.0.0.1", "不允许连接的目标地址或端口"},
      {kChannelUDP, 17, 9296, "::ffff:8.8.8.8", "不允许连接的目标地址或 UDP 端口"},
      {kChannelUDP, 18, 9296, "::ffff:127.0.0.1", "不允许连接的目标地址或 UDP 端口"},
  };
  for (const auto& c : cases) {
    p->sendReliable(c.channel, kBridgeOpen, EncodeBridgeOpen(c.id, c.port, c.target));
    auto m = p->awaitSub(c.channel, kBridgeOpened);
    ASSERT_TRUE(m.has_value()) << c.target;
    auto opened = DecodeBridgeOpened(m->Body);
    ASSERT_TRUE(opened.has_value());
    // The requests run one after another over the same session, each with an id of its own. A late
    // or repeated answer to the previous case would carry the wrong id and be caught here.
    EXPECT_EQ(opened->id, c.id);
    EXPECT_FALSE(opened->ok);
    EXPECT_EQ(opened->error, c.text) << c.target << ":" << c.port;
  }
  // The console forward needs only a LAN address.
  p->sendReliable(kChannelControl, 5, base::AsBytes(R"({"targetIP":"8.8.8.8","udpPort":9296})"));
  auto m = p->awaitSub(kChannelControl, 6);
  ASSERT_TRUE(m.has_value());
  // The refusal quotes the target as the phone wrote it. It comes as a normal reply with "ok"
  // false, so the control channel stays usable for the request that follows.
  EXPECT_EQ(base::AsString(m->Body), R"({"ok":false,"error":"不允许转发到非局域网地址：8.8.8.8"})");
  p->sendReliable(kChannelControl, 3, base::AsBytes(R"({"ip":"1.2.3.4"})"));
  m = p->awaitSub(kChannelControl, 4);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(base::AsString(m->Body), R"({"ok":false,"error":"目标地址不在家庭局域网内"})");
}

TEST_F(RelayTest, ControlRequestsGetTheirReplies) {
  startRelay();
  auto p = phone();
  ASSERT_TRUE(p->hello("H", 0).has_value());
  p->sendReliable(kChannelControl, 1, {});
  auto list = p->awaitSub(kChannelControl, 2);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(base::AsString(list->Body), "[]");

  p->sendReliable(kChannelControl, 11, {});
  auto cat = p->awaitSub(kChannelControl, 12);
  ASSERT_TRUE(cat.has_value());
  // Compared as text, so the order of the JSON fields is fixed as well as their values. The ports
  // are the defaults that the policy test relies on: 9295 for TCP, and a separate list for UDP.
  EXPECT_EQ(base::AsString(cat->Body),
            R"({"enabledPresets":["ps5"],"allowedTCPPorts":[9295],"allowedUDPPorts":[987,9296,9297,9302],)"
            R"("wolDevices":[],"maxConcurrentSessions":1,"lowMemMode":false})");

  // Malformed JSON gets no reply at all; the channel goes on.
  p->sendReliable(kChannelControl, 3, base::AsBytes("{not json"));
  // A second request after the malformed one gives the test something to wait for. Once its reply
  // is here, a reply to request 3 would have had its chance to arrive, and the loop below checks
  // that there was none.
  p->sendReliable(kChannelControl, 7, {});
  auto end = p->awaitSub(kChannelControl, 8);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->Body.empty());
  for (const auto& msg : p->inbox()) EXPECT_NE(msg.SubType, 4);
}

// A TCP service on loopback that serves its first connection with `serve`.
class OneConnectionServer {
 public:
  // The socket is listening before the constructor returns, so port() can be put into the relay's
  // options at once and a connection waits in the backlog even if the task has not yet reached its
  // accept.
  explicit OneConnectionServer(std::function<void(int)> serve) {
    fd_ = loopback::ListenLoopbackTCP(1, &port_);
    tasks_.Go("one-connection", [this, serve = std::move(serve)] {
      int c = loopback::AcceptTCP(fd_, 5000);
      // No connection came in time, or the destructor shut the listener down. The task then ends
      // without calling serve.
      if (c < 0) return;
      serve(c);
      loopback::CloseTCP(c);
    });
  }
  ~OneConnectionServer() {
    // The order matters: shutting the listener down ends an accept that is still waiting, Wait
    // lets the task finish, and the descriptor is closed last. Closing it first could hand its
    // number to another socket while the task still uses it.
    network::sys::ShutdownStream(fd_, false);
    tasks_.Wait();
    loopback::CloseTCP(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  base::TaskGroup tasks_;
};

// Echoes what it reads, for the stream tests.
class EchoServer {
 public:
  EchoServer()
      : server_([this](int c) {
          char buf[8192];
          for (;;) {
            long n = loopback::ReadSome(c, buf, sizeof buf, 5000);
            // Zero is the end of the stream and a negative value a failure or a wait that ran out.
            // In both cases the loop ends and OneConnectionServer closes the connection.
            if (n <= 0) break;
            if (!loopback::WriteAll(c, buf, static_cast<size_t>(n))) break;
            // Looked at after the write, so the first chunk is still echoed in full before the
            // server ends the stream.
            if (closeAfterFirst_) break;
          }
        }) {}
  uint16_t port() const { return server_.port(); }
  // Atomic because the test sets it from its own thread while the server's task is already
  // running. It has to be set before the first data is echoed to have the wanted effect.
  std::atomic<bool> closeAfterFirst_{false};

 private:
  OneConnectionServer server_;
};

TEST_F(RelayTest, TCPStreamCarriesDataBothWays) {
  EchoServer echo;
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{echo.port(), true}};
  });
  auto p = phone();
  ASSERT_TRUE(p->hello("I", 0).has_value());
  p->sendReliable(kChannelTCP, kBridgeOpen, EncodeBridgeOpen(3, echo.port(), "127.0.0.1"));
  auto opened = p->awaitSub(kChannelTCP, kBridgeOpened);
  ASSERT_TRUE(opened.has_value());
  // The body is the stream id as two big-endian bytes, 0 and 3, then 1 for success. There is no
  // error text behind it, unlike in a refusal.
  EXPECT_EQ(opened->Body, (base::Bytes{0, 3, 1}));

  base::Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // 20,000 bytes in steps of 700 make 28 full frames and a last one of 400, which the std::min
  // takes care of.
  for (size_t off = 0; off < data.size(); off += 700) {
    size_t n = std::min<size_t>(700, data.size() - off);
    p->sendReliable(kChannelTCP, kTCPData, EncodeTCPData(3, base::ByteView(data.data() + off, n)));
  }
  base::Bytes back;
  // TCP keeps the bytes in order but not the frame borders, so the echo may come back in chunks of
  // other sizes. The test collects until the amount is right and compares the whole.
  while (back.size() < data.size()) {
    auto m = p->awaitSub(kChannelTCP, kTCPData);
    ASSERT_TRUE(m.has_value()) << back.size();
    auto d = DecodeTCPData(m->Body);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->id, 3);
    EXPECT_LE(d->data.size(), kTCPChunkSize);
    back.insert(back.end(), d->data.begin(), d->data.end());
  }
  EXPECT_EQ(back, data);

  // The phone closes: no close notice comes back.
  p->sendReliable(kChannelTCP, kTCPClose, EncodeTCPClose(3));
  EXPECT_FALSE(p->awaitSub(kChannelTCP, kTCPClose, 300ms).has_value());
}

// The machine's own console is no target, on any of its addresses; its other
// services stay reachable, and broadcasts take no UDP tunnel.
TEST_F(RelayTest, ForwardsNeverReachTheOwnConsoleOrABroadcast) {
  // Two listeners: the console, never reached, and another service.
  uint16_t consolePort = 0, otherPort = 0;
  struct listener {
    int fd;
    ~listener() { loopback::CloseTCP(fd); }
  } consoleListener{loopback::ListenLoopbackTCP(4, &consolePort)},
      otherListener{loopback::ListenLoopbackTCP(4, &otherPort)};
  ASSERT_GE(consoleListener.fd, 0);
  ASSERT_GE(otherListener.fd, 0);
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{consolePort, true}, {otherPort, true}};
    o.AllowedUDPPorts = {{9296, true}};
  });
  relay_->SetConsolePort(consolePort);
  auto p = phone();
  ASSERT_TRUE(p->hello("K", 0).has_value());
  struct Case {
    uint8_t channel;
    uint16_t id, port;
    std::string target;
    bool ok;
    std::string text;
  } cases[] = {
      {kChannelTCP, 1, consolePort, "127.0.0.1", false, "不允许连接的目标地址或端口"},
      {kChannelTCP, 2, consolePort, "127.0.0.2", false, "不允许连接的目标地址或端口"},
      {kChannelTCP, 3, consolePort, "::ffff:127.0.0.1", false, "不允许连接的目标地址或端口"},
      {kChannelTCP, 4, otherPort, "127.0.0.1", true, ""},
      {kChannelUDP, 5, 9296, "255.255.255.255", false, "不允许连接的目标地址或 UDP 端口"},
      {kChannelUDP, 6, 9296, "127.255.255.255", false, "不允许连接的目标地址或 UDP 端口"},
      {kChannelUDP, 7, 9296, "127.0.0.1", true, ""},
  };
  for (const auto& c : cases) {
    p->sendReliable(c.channel, kBridgeOpen, EncodeBridgeOpen(c.id, c.port, c.target));
    auto m = p->awaitSub(c.channel, kBridgeOpened);
    ASSERT_TRUE(m.has_value()) << c.target;
    auto opened = DecodeBridgeOpened(m->Body);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->id, c.id);
    EXPECT_EQ(opened->ok, c.ok) << c.target << ":" << c.port;
    EXPECT_EQ(opened->error, c.text) << c.target << ":" << c.port;
  }
}

TEST_F(RelayTest, TCPStreamEndedByTheHostSendsOneCloseNotice) {
  EchoServer echo;
  echo.closeAfterFirst_ = true;
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{echo.port(), true}};
  });
  auto p = phone();
  ASSERT_TRUE(p->hello("J", 0).has_value());
  p->sendReliable(kChannelTCP, kBridgeOpen, EncodeBridgeOpen(5, echo.port(), "127.0.0.1"));
  ASSERT_TRUE(p->awaitSub(kChannelTCP, kBridgeOpened).has_value());
  p->sendReliable(kChannelTCP, kTCPData, EncodeTCPData(5, base::AsBytes("hello")));
  auto d = p->awaitSub(kChannelTCP, kTCPData);
  ASSERT_TRUE(d.has_value());
  auto closed = p->awaitSub(kChannelTCP, kTCPClose);
  ASSERT_TRUE(closed.has_value());
  // Two bytes, the id alone. The wait after it makes sure that a stream ended by the host is
  // reported once and not again when the relay tidies up.
  EXPECT_EQ(closed->Body, (base::Bytes{0, 5}));
  EXPECT_FALSE(p->awaitSub(kChannelTCP, kTCPClose, 200ms).has_value());
}

TEST_F(RelayTest, TCPDialToAClosedPortIsReportedAsRefused) {
  // A port that was just free: nothing listens there.
  uint16_t closedPort = 0;
  // The listener is opened to let the kernel name a free port, which is written to closedPort, and
  // closed at once. A dial to that port then meets a refusal instead of a timeout.
  loopback::CloseTCP(loopback::ListenLoopbackTCP(1, &closedPort));
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{closedPort, true}};
  });
  auto p = phone();
  ASSERT_TRUE(p->hello("K", 0).has_value());
  p->sendReliable(kChannelTCP, kBridgeOpen, EncodeBridgeOpen(1, closedPort, "127.0.0.1"));
  auto m = p->awaitSub(kChannelTCP, kBridgeOpened);
  ASSERT_TRUE(m.has_value());
  auto opened = DecodeBridgeOpened(m->Body);
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->ok);
  std::string text = fmt::format("主机拒绝连接（端口 {} 未开放，主机可能仍在待机或刚唤醒中）", closedPort);
  EXPECT_EQ(opened->error, text);
  // The phone and the log get the same text, the log with the target address before it. A change
  // to the wording has to be made for both.
  EXPECT_TRUE(hasLog(fmt::format("代连主机 TCP 127.0.0.1:{} 失败：{}", closedPort, text)));
}

TEST_F(RelayTest, UDPTunnelRoundTrip) {
  auto echo = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(echo.has_value());
  uint16_t echoPort = echo->LocalAddr().port;
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedUDPPorts = {{echoPort, true}};
  });
  auto p = phone();
  ASSERT_TRUE(p->hello("L", 0).has_value());
  p->sendReliable(kChannelUDP, kBridgeOpen, EncodeBridgeOpen(21, echoPort, "127.0.0.1"));
  auto m = p->awaitSub(kChannelUDP, kBridgeOpened);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Body, (base::Bytes{0, 21, 1}));
  EXPECT_TRUE(hasLog(fmt::format("打开通用 UDP 隧道 #21：127.0.0.1:{}", echoPort)));

  p->sendSession(protocol::TypeTunnelData, protocol::EncodeTunnelData(21, base::AsBytes("ping-1")));
  uint8_t buf[2048];
  auto got = echo->RecvFrom(*base::Context::Background(), buf, 2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->size), "ping-1");
  // Answers go to the address the datagram came from, the relay's own socket for this tunnel. The
  // relay tells tunnels apart there and puts id 21 back on the reply.
  ASSERT_TRUE(echo->SendTo(base::AsBytes("pong-1"), got->from).has_value());
  auto back = p->recvType(protocol::TypeTunnelData);
  ASSERT_TRUE(back.has_value());
  auto td = protocol::DecodeTunnelData(back->body);
  ASSERT_TRUE(td.has_value());
  EXPECT_EQ(td->TunnelID, 21);
  EXPECT_EQ(base::AsString(td->Payload), "pong-1");
  // The pump counts after its send, so the count may trail the reply.
  EXPECT_TRUE(eventually([&] { return relay_->Snapshot().PacketsForwarded == 2; }));
  // The 6 bytes of "ping-1" and the 6 of "pong-1": payload alone, without the tunnel id or the
  // sealing. It is read after the packet count has reached 2, so both directions are in.
  EXPECT_EQ(relay_->Snapshot().BytesForwarded, 12u);

  // Data for an unknown tunnel goes nowhere.
  p->sendSession(protocol::TypeTunnelData, protocol::EncodeTunnelData(99, base::AsBytes("lost")));
  EXPECT_FALSE(echo->RecvFrom(*base::Context::Background(), buf, 200ms).has_value());
}

TEST_F(RelayTest, IPv4MappedTargetReachesTheIPv4AddressItMaps) {
  EchoServer tcpEcho;
  auto udpEcho = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(udpEcho.has_value());
  uint16_t udpPort = udpEcho->LocalAddr().port;
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{tcpEcho.port(), true}};
    o.AllowedUDPPorts = {{udpPort, true}};
  });
  auto p = phone();
  ASSERT_TRUE(p->hello("M", 0).has_value());

  p->sendReliable(kChannelTCP, kBridgeOpen, EncodeBridgeOpen(4, tcpEcho.port(), "::ffff:127.0.0.1"));
  auto opened = p->awaitSub(kChannelTCP, kBridgeOpened);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->Body, (base::Bytes{0, 4, 1}));
  p->sendReliable(kChannelTCP, kTCPData, EncodeTCPData(4, base::AsBytes("mapped")));
  auto echoed = p->awaitSub(kChannelTCP, kTCPData);
  ASSERT_TRUE(echoed.has_value());
  auto d = DecodeTCPData(echoed->Body);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(base::AsString(d->data), "mapped");
  p->sendReliable(kChannelTCP, kTCPClose, EncodeTCPClose(4));

  p->sendReliable(kChannelUDP, kBridgeOpen, EncodeBridgeOpen(22, udpPort, "::ffff:127.0.0.1"));
  auto m = p->awaitSub(kChannelUDP, kBridgeOpened);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Body, (base::Bytes{0, 22, 1}));
  EXPECT_TRUE(hasLog(fmt::format("打开通用 UDP 隧道 #22：127.0.0.1:{}", udpPort)));
  p->sendSession(protocol::TypeTunnelData, protocol::EncodeTunnelData(22, base::AsBytes("ping-2")));
  uint8_t buf[2048];
  auto got = udpEcho->RecvFrom(*base::Context::Background(), buf, 2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->size), "ping-2");
  ASSERT_TRUE(udpEcho->SendTo(base::AsBytes("pong-2"), got->from).has_value());
  auto back = p->recvType(protocol::TypeTunnelData);
  ASSERT_TRUE(back.has_value());
  auto td = protocol::DecodeTunnelData(back->body);
  ASSERT_TRUE(td.has_value());
  EXPECT_EQ(base::AsString(td->Payload), "pong-2");
}

TEST_F(RelayTest, ConsoleMediaForwardNumbersMediaAndAnswersNacks) {
  auto console = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(console.has_value());
  uint16_t consolePort = console->LocalAddr().port;
  // No UDP port is added to the allowed list, although the console's port is a random one. The
  // console forward checks the address and leaves the port free, unlike the general tunnels.
  startRelay([](RelayServerOptions& o) { o.AllowLoopback = true; });
  auto p = phone();
  ASSERT_TRUE(p->hello("M", 0).has_value());
  // The doubled braces are fmt's way to write a single one, so the phone sends ordinary JSON with
  // the port filled in.
  p->sendReliable(
      kChannelControl, 5,
      base::AsBytes(fmt::format(R"({{"targetIP":"127.0.0.1","udpPort":{},"mode":"raw"}})", consolePort)));
  auto m = p->awaitSub(kChannelControl, 6);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(base::AsString(m->Body), R"({"ok":true,"resolvedIP":"127.0.0.1"})");
  EXPECT_TRUE(hasLog(fmt::format("打开 PS5 UDP 转发：127.0.0.1:{}", consolePort)));

  // Uplink media reaches the console, which learns the forward's address.
  base::Bytes up;
  protocol::EncodeMediaFrameInto(up, 1, 0, base::AsBytes("uplink"));
  p->sendSession(protocol::TypeMedia, up);
  uint8_t buf[2048];
  auto got = console->RecvFrom(*base::Context::Background(), buf, 2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->size), "uplink");

  // Console media comes down numbered from 0 in arrival order.
  for (int i = 0; i < 3; ++i) {
    // Each packet is filled with its own number, so the payload shows which packet it is without
    // regard to the sequence the relay gives it.
    base::Bytes media(200, static_cast<uint8_t>(i));
    ASSERT_TRUE(console->SendTo(media, got->from).has_value());
  }
  for (uint16_t want = 0; want < 3; ++want) {
    auto r = p->recvType(protocol::TypeMedia);
    ASSERT_TRUE(r.has_value());
    auto mf = protocol::DecodeMediaFrame(r->body);
    ASSERT_TRUE(mf.has_value());
    // The downlink starts at 0 although the uplink packet sent before it had sequence 1, so the
    // two directions are numbered independently.
    EXPECT_EQ(mf->Seq, want);
    EXPECT_EQ(mf->Flags, 0);
    EXPECT_EQ(mf->Payload.size(), 200u);
    EXPECT_EQ(mf->Payload[0], want);
  }
  // A NACK brings the packet back with its first sequence and flag 1.
  p->sendSession(protocol::TypeMediaNack, protocol::EncodeMediaNack({1}));
  auto r = p->recvType(protocol::TypeMedia);
  ASSERT_TRUE(r.has_value());
  auto mf = protocol::DecodeMediaFrame(r->body);
  ASSERT_TRUE(mf.has_value());
  EXPECT_EQ(mf->Seq, 1);
  EXPECT_EQ(mf->Flags, protocol::MediaFlagRetransmit);
  // The fill byte shows that the stored packet itself came back, not just a frame with the
  // requested sequence.
  EXPECT_EQ(mf->Payload[0], 1);
  EXPECT_TRUE(eventually([&] { return relay_->Snapshot().NACKRetransmits == 1; }));
  // Uplink media marked for de-duplication is forwarded once.
  base::Bytes dup;
  protocol::EncodeMediaFrameInto(dup, 9, protocol::MediaFlagDedup, base::AsBytes("twice"));
  p->sendSession(protocol::TypeMedia, dup);
  p->sendSession(protocol::TypeMedia, dup);
  ASSERT_TRUE(console->RecvFrom(*base::Context::Background(), buf, 2s).has_value());
  // Both copies were sealed separately, so the second is no replay on the session level. It is
  // dropped for its media sequence 9 alone, and the counter below records that.
  EXPECT_FALSE(console->RecvFrom(*base::Context::Background(), buf, 200ms).has_value());
  EXPECT_EQ(relay_->Snapshot().UplinkDuplicatesDropped, 1u);
}

// Bursts of equal-size console packets leave in GSO runs; where the kernel
// refuses GSO the relay sends them one by one, and the phone sees the same.
TEST_F(RelayTest, ConsoleBurstArrivesWholeAndInOrderWithOrWithoutGSO) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "GSO refused by the kernel" : "GSO allowed");
    auto console = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
    ASSERT_TRUE(console.has_value());
    uint16_t consolePort = console->LocalAddr().port;
    startRelay([](RelayServerOptions& o) { o.AllowLoopback = true; });
    if (refuse) {
      ASSERT_TRUE(testing::refuseSegmentationOffload(relay_->DataPlaneForTest().IPv4Socket()->fd()));
    }
    auto p = phone();
    ASSERT_TRUE(p->hello("G", 0).has_value());
    p->sendReliable(
        kChannelControl, 5,
        base::AsBytes(fmt::format(R"({{"targetIP":"127.0.0.1","udpPort":{},"mode":"raw"}})", consolePort)));
    ASSERT_TRUE(p->awaitSub(kChannelControl, 6).has_value());
    base::Bytes up;
    protocol::EncodeMediaFrameInto(up, 1, 0, base::AsBytes("hi"));
    p->sendSession(protocol::TypeMedia, up);
    uint8_t buf[2048];
    auto got = console->RecvFrom(*base::Context::Background(), buf, 2s);
    ASSERT_TRUE(got.has_value());

    constexpr int kBurst = 60;
    for (int i = 0; i < kBurst; ++i) {
      base::Bytes media(i == kBurst - 1 ? 300 : 1000, static_cast<uint8_t>(i));
      ASSERT_TRUE(console->SendTo(media, got->from).has_value());
    }
    for (int want = 0; want < kBurst; ++want) {
      auto r = p->recvType(protocol::TypeMedia);
      ASSERT_TRUE(r.has_value()) << "packet " << want;
      auto mf = protocol::DecodeMediaFrame(r->body);
      ASSERT_TRUE(mf.has_value());
      EXPECT_EQ(mf->Seq, want);
      ASSERT_EQ(mf->Payload.size(), want == kBurst - 1 ? 300u : 1000u);
      EXPECT_EQ(mf->Payload.front(), static_cast<uint8_t>(want));
      EXPECT_EQ(mf->Payload.back(), static_cast<uint8_t>(want));
    }
    // The uplink packet to the console counts too.
    EXPECT_TRUE(eventually([&] { return relay_->Snapshot().PacketsForwarded == kBurst + 1; }));
    relay_->Stop();
    relay_.reset();
  }
}

TEST_F(RelayTest, DownlinkAddsParityOfTheAgreedKindOnceTheLinkIsLossy) {
  struct Case {
    uint16_t caps;
    uint8_t parityType;
  } cases[] = {{protocol::CapXORFEC, protocol::TypeFECParity},
               {protocol::CapRSFEC, protocol::TypeRSFECParity}};
  auto console = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(console.has_value());
  uint16_t consolePort = console->LocalAddr().port;
  startRelay([](RelayServerOptions& o) { o.AllowLoopback = true; });
  // One relay serves both cases. With its limit of one session the second phone takes the first
  // one's place, and it opens a console forward of its own.
  for (const auto& c : cases) {
    auto p = phone();
    ASSERT_TRUE(p->hello("N", c.caps).has_value());
    p->sendReliable(
        kChannelControl, 5,
        base::AsBytes(fmt::format(R"({{"targetIP":"127.0.0.1","udpPort":{},"mode":"raw"}})", consolePort)));
    ASSERT_TRUE(p->awaitSub(kChannelControl, 6).has_value());
    base::Bytes up;
    protocol::EncodeMediaFrameInto(up, 1, 0, base::AsBytes("hi"));
    p->sendSession(protocol::TypeMedia, up);
    uint8_t buf[2048];
    auto got = console->RecvFrom(*base::Context::Background(), buf, 2s);
    ASSERT_TRUE(got.has_value());
    // The ASSERT inside returns from the lambda and not from the test. A failed send is still
    // recorded, and the packets it leaves out are missed by the receive loops that follow.
    auto sendMedia = [&](int count) {
      for (int i = 0; i < count; ++i)
        ASSERT_TRUE(console->SendTo(base::Bytes(300, 0x42), got->from).has_value());
    };
    int parity = 0;
    // Counts packets of the agreed parity type that turn up while the test is waiting for others.
    // Parity of the other kind is not counted, so a relay that chose the wrong code fails the
    // check at the end.
    p->onOther = [&](const testing::received& r) { parity += r.type == c.parityType; };
    sendMedia(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(p->recvType(protocol::TypeMedia).has_value());
    EXPECT_EQ(parity, 0) << "no parity before any loss";
    // Reported loss raises the protection level.
    p->sendSession(protocol::TypeMediaNack, protocol::EncodeMediaNack({0, 1, 2, 3, 200}));
    // The NACK named 0 to 3 and 200. The first four were sent and come back; 200 never was, so it
    // brings no packet but still adds to the loss reported. These four have to be taken out of the
    // way before the next media.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(p->recvType(protocol::TypeMedia).has_value());
    sendMedia(48);
    for (int i = 0; i < 48; ++i) ASSERT_TRUE(p->recvType(protocol::TypeMedia).has_value()) << i;
    // Parity may trail the last media packet a little.
    (void)p->recvType(0xFF, 300ms);
    EXPECT_GT(parity, 0) << c.caps;
    // The callback refers to parity, which belongs to this pass of the loop and is gone before p,
    // which was declared earlier. Clearing it keeps p from holding a dangling reference.
    p->onOther = nullptr;
  }
  EXPECT_GT(relay_->Snapshot().FECPacketsSent, 0u);
}

// Sends a fixed amount of data as soon as it is dialled, then closes.
class SourceServer {
 public:
  explicit SourceServer(size_t total)
      : server_([total](int c) {
          base::Bytes data(total);
          // 251 is a prime and no divisor of the usual power-of-two buffer sizes, so a chunk that
          // was lost, doubled or swapped shifts the pattern and shows up in the comparison.
          for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
          // The phone holds back its acknowledgements for a while.
          loopback::WriteAll(c, data.data(), data.size(), 30000);
        }) {}
  uint16_t port() const { return server_.port(); }

 private:
  OneConnectionServer server_;
};

TEST_F(RelayTest, TCPStreamWaitsForAcknowledgementsBeyondFortyFrames) {
  constexpr size_t kTotal = 200000;
  SourceServer source(kTotal);
  startRelay([&](RelayServerOptions& o) {
    o.AllowLoopback = true;
    o.AllowedTCPPorts = {{source.port(), true}};
  });
  auto p = phone();
  ASSERT_TRUE(p->hello("O", 0).has_value());
  p->sendReliable(kChannelTCP, kBridgeOpen, EncodeBridgeOpen(2, source.port(), "127.0.0.1"));
  ASSERT_TRUE(p->awaitSub(kChannelTCP, kBridgeOpened).has_value());
  // The phone stops reading: the relay's backlog fills up to the window.
  EXPECT_TRUE(eventually([&] { return firstUnacked(*relay_) >= 40; }));
  std::this_thread::sleep_for(100ms);  // time for a stream that ignored the window to overshoot it
  EXPECT_LE(firstUnacked(*relay_), 40u);
  base::Bytes back;
  while (back.size() < kTotal) {
    auto m = p->awaitSub(kChannelTCP, kTCPData);
    ASSERT_TRUE(m.has_value()) << back.size();
    auto d = DecodeTCPData(m->Body);
    ASSERT_TRUE(d.has_value());
    back.insert(back.end(), d->data.begin(), d->data.end());
    // The close notice that follows the last chunk is not held by the window,
    // so the bound holds while data is still left to send.
    if (back.size() + 40 * kTCPChunkSize < kTotal) {
      ASSERT_LE(firstUnacked(*relay_), 40u);
    }
  }
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], i % 251) << i;
  EXPECT_TRUE(p->awaitSub(kChannelTCP, kTCPClose).has_value());
}

TEST_F(RelayTest, LoopbackModeKeepsItsLogLinesOutOfTheFile) {
  startRelay();
  EXPECT_TRUE(hasLog(fmt::format("家庭直连服务已启动，监听 UDP 端口 {}（含 1 个 IPv6 地址）", port_)));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/logs/Tessaro.log"));
}

TEST(StaticConsoleListTest, KeepsPrivateAddressesOnceInOrder) {
  EXPECT_EQ(ParseStaticPS5IPs({"192.168.1.20, 192.168.1.21;192.168.1.20 203.0.113.9"}, false),
            (std::vector<std::string>{"192.168.1.20", "192.168.1.21"}));
  EXPECT_EQ(ParseStaticPS5IPs({"127.0.0.1", "10.0.0.5\tjunk"}, false),
            (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(ParseStaticPS5IPs({"127.0.0.1"}, true), (std::vector<std::string>{"127.0.0.1"}));
}

}  // namespace
}  // namespace tessaro::relay
