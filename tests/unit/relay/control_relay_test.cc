// The control plane inside a running relay: configuration changes, the
// signaling lifecycle and its publications, knocks and punch bursts, LAN
// scans and wake tracking, Wake-on-LAN devices, the snapshot's health
// fields and the log export. Signaling goes through an in-process fake
// transport and every LAN, STUN and UPnP query through fakes, so nothing
// leaves the machine; punches and phones use 127.0.0.1 and ::1 only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "discovery/console_limits.h"
#include "fake_lan.h"
#include "fake_stun.h"
#include "fake_transport.h"
#include "phone.h"
#include "profile/config_store.h"
#include "profile/pairing.h"
#include "relay/diagnostics/health.h"
#include "relay/relay_server.h"
#include "signaling/envelope.h"
#include "signaling/messages.h"
#include "signaling/transport.h"
#include "test_support.h"

namespace tessaro::relay {

namespace {

using namespace std::chrono_literals;
using testing::console;
using testing::FakeLAN;
using testing::FakeSTUN;
using testing::FakeTransport;
using testing::messageText;
using testing::TestPhone;

// The relay's control-plane parts as these tests drive them, through the
// parts' own interfaces.
struct RelayParts {
  static void useTransport(RelayServer& r, std::shared_ptr<signaling::Transport> t) {
    r.Signaling().UseTransport(t, "http://127.0.0.1:9");
  }
  static void setHooks(RelayServer& r, lanProbeHooks h) {
    r.Consoles().SetHooks(h);
    r.Stun().SetLookup(h.lookupIPv4);
    r.NetworkReachability().SetHooks(h);
  }
  static void setTimings(RelayServer& r, base::Duration punchScale, std::vector<base::Duration> wakeDelays) {
    r.Knocks().SetPunchTimeScale(punchScale);
    r.Consoles().SetWakeTrackerDelays(std::move(wakeDelays));
    r.Stun().SetServers({});
  }
  static void publish(RelayServer& r, bool force) { r.Signaling().Publish(force); }
  // The global IPv6 addresses the relay reports, as a refresh would set them.
  static void setIPv6(RelayServer& r, std::vector<std::string> v6) {
    r.NetworkFactsHost().UpdateFacts([&](NetworkFacts& facts) {
      facts.globalIPv6s = std::move(v6);
      return false;
    });
  }
  static void waitTasks(RelayServer& r) { r.WaitControlTasks(); }
  // The STUN probe over the relay's own IPv4 socket: "ip:port" and whether
  // the mapping looked symmetric, or nothing.
  static std::optional<std::pair<std::string, bool>> stun(RelayServer& r,
                                                          std::vector<network::HostPort> servers,
                                                          base::Duration timeout) {
    r.Stun().SetServers(std::move(servers));
    auto res = r.NetworkReachability().QuerySTUN(base::Context::Background(), timeout);
    if (!res) return std::nullopt;
    return std::make_pair(res->ip + ":" + std::to_string(res->port), res->symmetric);
  }
  static size_t activeBursts(RelayServer& r) { return r.Knocks().ActiveBursts(); }
  static void scan(RelayServer& r, bool full) { r.Consoles().Scan(full); }
};

// Any STUN probe of this binary goes to the discard port on loopback, never
// to the built-in public servers.
const bool kSTUNOnLoopback = [] {
  // Runs during static initialisation, before main and hence before a relay is built. The last
  // argument overwrites a value already set in the environment.
  setenv("TESSARO_STUN_SERVERS", "127.0.0.1:9", 1);
  return true;
}();

// The control plane's rounds take longer than a packet exchange.
bool settles(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5000ms) {
  return testing::eventually(cond, timeout);
}

// Port 0 lets the system choose. The socket is local to this function, so the returned number is
// not reserved: it was free a moment ago, which is enough for a relay that binds it next or for an
// address where nobody answers.
uint16_t freeUDPPort() {
  auto s = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  return s->LocalAddr().port;
}

// Builds a knock created `ageSec` seconds ago. A negative age puts its creation in the future, as
// a phone whose clock runs ahead would.
signaling::KnockPayload knockFrom(const std::string& id, std::vector<profile::Endpoint> eps,
                                  double ageSec = 0, const std::string& mode = "") {
  signaling::KnockPayload k;
  k.KnockID = id;
  k.CreatedAt = signaling::UnixSecondsNow() - ageSec;
  k.ClientEndpoints = std::move(eps);
  k.Mode = mode;
  return k;
}

class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::makeTempDir("control_test_"); }
  // The relay goes first, since its background work uses the fakes' hooks and the directory. It is
  // null if build() failed early.
  void TearDown() override {
    if (relay_) relay_->Stop();
    relay_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A relay whose signal setting is off and whose host queries are fakes;
  // `loopback` picks the loopback-only mode.
  void build(bool loopback, std::function<void(RelayServerOptions&)> tweak = nullptr) {
    store_ = std::make_shared<profile::ConfigStore>(dir_ + "/config.json");
    auto loaded = store_->LoadOrCreate("Test Relay");
    ASSERT_TRUE(loaded.has_value());
    profile::Config c = loaded->Config;
    c.SignalURL = "off";
    ASSERT_TRUE(store_->Save(c).has_value());
    RelayServerOptions o;
    o.Store = store_;
    o.LogDir = dir_ + "/logs";
    o.BindLoopbackOnly = loopback;
    o.DisableSideEffects = true;
    if (tweak) tweak(o);
    auto r = NewRelayServer(std::move(o));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    relay_ = std::move(*r);
    RelayParts::setHooks(*relay_, lan_.hooks());
    RelayParts::setTimings(*relay_, 100us, {10ms, 10ms, 10ms, 10ms, 10ms});
    secret_ = *profile::Base64URLDecode(relay_->Config().Secret);
  }
  void withTransport() {
    transport_ = std::make_shared<FakeTransport>();
    lan_.sequence = [t = transport_.get()] { return t->next(); };
    RelayParts::useTransport(*relay_, transport_);
  }
  void start(uint16_t port = 0) {
    ASSERT_TRUE(relay_->Start(port).has_value());
    port_ = relay_->Snapshot().BoundPort;
  }

  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    for (const auto& l : relay_->Snapshot().Logs) out.push_back(messageText(l));
    return out;
  }
  // Waits for a line whose whole message equals the text, since many lines are written by
  // background tasks.
  bool hasLog(const std::string& message, std::chrono::milliseconds timeout = 3000ms) {
    return settles(
        [&] {
          auto logs = logMessages();
          return std::find(logs.begin(), logs.end(), message) != logs.end();
        },
        timeout);
  }
  // Counts by prefix in the log as it stands, without waiting. Background work has to be finished
  // before the result can show that a line is absent.
  size_t countLogs(const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : logMessages()) n += base::HasPrefix(m, prefix) ? 1 : 0;
    return n;
  }

  std::string dir_;
  std::shared_ptr<profile::ConfigStore> store_;
  std::unique_ptr<RelayServer> relay_;
  std::shared_ptr<FakeTransport> transport_;
  FakeLAN lan_;
  uint16_t port_ = 0;
  base::Bytes secret_;
};

// ---- configuration changes ----

TEST_F(ControlPlaneTest, UpdateConfigKeepsNameAndPortWhenEmptyAndSwitchesSignaling) {
  build(false);
  std::string name = relay_->Config().Name;
  EXPECT_EQ(relay_->Snapshot().SignalingStatus, "已关闭（仅直连）");

  // A blank name and port 0 mean "keep the current value", and the host is trimmed. The log line
  // shows the trimmed input rather than the name that was kept, hence the empty quotes below.
  ASSERT_TRUE(relay_->UpdateConfig("  ", 0, " home.example ", "http://127.0.0.1:9").has_value());
  auto snap = relay_->Snapshot();
  EXPECT_EQ(snap.RelayName, name);
  EXPECT_EQ(snap.BoundPort, profile::kDefaultRelayPort);
  EXPECT_EQ(snap.CustomHost, "home.example");
  EXPECT_EQ(snap.EffectiveSignalURL, "http://127.0.0.1:9");
  EXPECT_EQ(snap.SignalingStatus, "跨平台信令就绪 (127.0.0.1:9)");
  EXPECT_TRUE(hasLog("已保存配置：名称「」，端口 49295"));
  auto pairing = profile::DecodePairingURL(snap.PairingURL);
  ASSERT_TRUE(pairing.has_value());
  EXPECT_EQ(pairing->SignalURL, "http://127.0.0.1:9");

  ASSERT_TRUE(relay_->UpdateConfig("New", 0, "", "off").has_value());
  snap = relay_->Snapshot();
  EXPECT_EQ(snap.SignalingStatus, "已关闭（仅直连）");
  EXPECT_EQ(snap.EffectiveSignalURL, "");
  EXPECT_EQ(snap.RelayName, "New");

  // A refused update must change nothing, so both the configuration in memory and the file are
  // checked afterwards for the earlier values.
  auto bad = relay_->UpdateConfig("Other", 0, "", "ftp://nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "打洞信令地址必须以 http:// 或 https:// 开头，留空使用默认，或填 off 关闭");
  EXPECT_EQ(relay_->Config().Name, "New");
  // The argument is the name for a newly created file. One exists already, so the stored name
  // comes back.
  auto disk = store_->LoadOrCreate("x");
  EXPECT_EQ(disk->Config.Name, "New");
  EXPECT_EQ(disk->Config.SignalURL, "off");
}

TEST_F(ControlPlaneTest, PortChangeRestartsARunningRelaySamePortDoesNot) {
  build(true);
  start();
  // Loopback mode binds any free port, so the configured one differs.
  uint16_t first = freeUDPPort();
  // The configured port is still the default here, so this is a change and causes the second
  // start. Repeating the same value leaves the count at two, and a different port raises it to
  // three. The restart happens inside the call, so the count is read without waiting.
  ASSERT_TRUE(relay_->UpdateConfig("", first, "", "").has_value());
  EXPECT_EQ(countLogs("家庭直连服务已启动"), 2u);
  ASSERT_TRUE(relay_->UpdateConfig("", first, "", "").has_value());
  EXPECT_EQ(countLogs("家庭直连服务已启动"), 2u);
  uint16_t next = freeUDPPort();
  ASSERT_TRUE(relay_->UpdateConfig("", next, "", "").has_value());
  auto snap = relay_->Snapshot();
  EXPECT_TRUE(snap.IsRunning);
  EXPECT_EQ(snap.BoundPort, next);
  EXPECT_EQ(countLogs("家庭直连服务已启动"), 3u);
  // The empty signal URL asks for the default service, yet loopback mode still keeps signaling
  // off.
  EXPECT_EQ(snap.SignalingStatus, "未启用（回环测试）");
}

TEST_F(ControlPlaneTest, ServiceConfigCapsTheLimitAndKeepsPortsGivenAtConstruction) {
  // A port with `false` is listed but not allowed, so the effective TCP list contains 8080 and not
  // 9.
  build(true, [](RelayServerOptions& o) { o.AllowedTCPPorts = {{8080, true}, {9, false}}; });
  // The limit of 40 is cut to 16 before it is stored. TCP ports were given at construction and
  // stay in force, so 8443 is saved as an extra port without becoming allowed. No UDP ports were
  // given, so 5000 does join the allowed list.
  ASSERT_TRUE(relay_->UpdateServiceConfig({"nas"}, {8443}, {5000}, 40).has_value());
  auto snap = relay_->Snapshot();
  EXPECT_EQ(snap.MaxConcurrentSessions, 16);
  EXPECT_EQ(relay_->Config().MaxConcurrentSessions, 16);
  EXPECT_EQ(snap.AllowedTCPPorts, std::vector<uint16_t>{8080});
  EXPECT_NE(std::find(snap.AllowedUDPPorts.begin(), snap.AllowedUDPPorts.end(), 5000),
            snap.AllowedUDPPorts.end());
  EXPECT_EQ(snap.ExtraTCPPorts, std::vector<uint16_t>{8443});
  EXPECT_TRUE(hasLog(fmt::format("已更新通用直连白名单（TCP 1 个 / UDP {} 个端口，最大并发 16 台）",
                                 snap.AllowedUDPPorts.size())));
}

TEST_F(ControlPlaneTest, ServiceConfigWithoutLimitStoresTheEffectiveOne) {
  build(true);
  // Zero means that no limit has been stored yet. Saving with zero writes the limit actually in
  // force, 1, to memory and file.
  ASSERT_EQ(relay_->Config().MaxConcurrentSessions, 0);
  ASSERT_TRUE(relay_->UpdateServiceConfig({}, {}, {}, 0).has_value());
  EXPECT_EQ(relay_->Config().MaxConcurrentSessions, 1);
  EXPECT_EQ(store_->LoadOrCreate("x")->Config.MaxConcurrentSessions, 1);
}

TEST_F(ControlPlaneTest, RegenerateSecretEndsSessionsAndChangesThePairingLink) {
  build(true);
  std::string stoppedURL = relay_->Snapshot().PairingURL;
  // A stopped relay gets a new secret and stays stopped.
  ASSERT_TRUE(relay_->RegenerateSecret().has_value());
  EXPECT_NE(relay_->Snapshot().PairingURL, stoppedURL);
  EXPECT_FALSE(relay_->Snapshot().IsRunning);

  start();
  // The regeneration above made the fixture's copy stale; without this the phone's hello would
  // fail for the wrong reason.
  secret_ = *profile::Base64URLDecode(relay_->Config().Secret);
  TestPhone phone(port_, secret_);
  ASSERT_TRUE(phone.hello("iPhone", 0x7F).has_value());
  EXPECT_EQ(relay_->Snapshot().ActiveSessionCount, 1);
  std::string before = relay_->Snapshot().PairingURL;
  ASSERT_TRUE(relay_->RegenerateSecret().has_value());
  auto snap = relay_->Snapshot();
  // The relay is running again after the change, but the phone's session is gone and must be
  // opened with the new secret.
  EXPECT_TRUE(snap.IsRunning);
  EXPECT_EQ(snap.ActiveSessionCount, 0);
  EXPECT_NE(snap.PairingURL, before);
  EXPECT_TRUE(hasLog("已重新生成配对密钥，请使用 iPhone 重新扫码配对"));
  EXPECT_EQ(store_->LoadOrCreate("x")->Config.Secret, relay_->Config().Secret);
  // The old secret no longer opens a session.
  TestPhone stale(snap.BoundPort, secret_);
  EXPECT_FALSE(stale.hello("iPhone", 0x7F).has_value());
}

// ---- signaling lifecycle and publications ----

TEST_F(ControlPlaneTest, StartWatchesAndPublishesOnceStopEndsTheWatch) {
  build(true);
  withTransport();
  start();
  ASSERT_TRUE(settles([&] { return transport_->publishedCount() == 1; }));
  // The watch runs on a thread of its own.
  EXPECT_TRUE(settles([&] { return transport_->watching(); }));
  auto ad = transport_->ads().front();
  EXPECT_EQ(ad.RelayID, relay_->Config().ID);
  EXPECT_EQ(ad.ReplyToKnockID, "");
  ASSERT_EQ(ad.Endpoints.size(), 2u);
  EXPECT_EQ(ad.Endpoints[0].Host, "::1");
  ASSERT_TRUE(ad.Health.has_value());
  EXPECT_EQ(ad.Health->Platform, PlatformAbbreviation(relay_->Snapshot().Platform));
  EXPECT_TRUE(hasLog("已向跨平台信令发布最新加密入口（2 个）"));

  // Unchanged endpoints less than 15 minutes after a publication: nothing.
  RelayParts::publish(*relay_, false);
  RelayParts::waitTasks(*relay_);
  EXPECT_EQ(transport_->publishedCount(), 1u);

  relay_->Stop();
  EXPECT_FALSE(transport_->watching());
  RelayParts::publish(*relay_, true);
  EXPECT_EQ(transport_->publishedCount(), 1u);
}

// The transport's outcomes reach the log as state lines with their levels:
// once per state, however often the attempts repeat, and anew after a
// restart of the relay.
TEST_F(ControlPlaneTest, SignalingOutcomesAreLoggedOncePerStateWithTheirLevels) {
  std::mutex mu;
  std::vector<LogEntry> mirrored;
  build(true, [&](RelayServerOptions& o) {
    o.LogMirror = [&](const LogEntry& e) {
      std::lock_guard<std::mutex> lock(mu);
      mirrored.push_back(e);
    };
  });
  withTransport();
  start();
  ASSERT_TRUE(settles([&] { return transport_->watching(); }));
  const signaling::LinkOutcome refused{"fake", false, false, 0, network::RequestFailure::Refused};
  const signaling::LinkOutcome open{"fake", false, true, 200, network::RequestFailure::Other};
  const std::string refusedLine = "跨平台信令连接失败（fake）：连接被拒绝，将自动重试";
  const std::string openLine = "跨平台信令已连接（fake）";
  for (int i = 0; i < 3; ++i) transport_->tell(refused);
  transport_->tell(open);
  transport_->tell(open);
  auto levelOf = [&](const std::string& message) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<LogLevel> levels;
    for (const auto& e : mirrored) {
      if (e.Message() == message) levels.push_back(e.level);
    }
    return levels;
  };
  EXPECT_EQ(levelOf(refusedLine), std::vector<LogLevel>{LogLevel::Warning});
  EXPECT_EQ(levelOf(openLine), std::vector<LogLevel>{LogLevel::Info});
  EXPECT_EQ(countLogs(refusedLine), 1u);

  relay_->Stop();
  start();
  ASSERT_TRUE(settles([&] { return transport_->watching(); }));
  transport_->tell(open);
  EXPECT_EQ(countLogs(openLine), 2u);
  // The mirror writes to this test's locals.
  relay_->Stop();
  relay_.reset();
}

TEST_F(ControlPlaneTest, FailedPublicationIsRepeatedAndNotLogged) {
  build(true);
  {
    withTransport();
    std::lock_guard<std::mutex> lock(transport_->mu);
    transport_->failPublish = true;
  }
  start();
  ASSERT_TRUE(settles([&] { return transport_->publishedCount() == 1; }));
  RelayParts::waitTasks(*relay_);
  EXPECT_EQ(countLogs("已向跨平台信令发布"), 0u);
  RelayParts::publish(*relay_, false);  // nothing was published yet: due again
  RelayParts::waitTasks(*relay_);
  EXPECT_EQ(transport_->publishedCount(), 2u);
}

TEST_F(ControlPlaneTest, SnapshotShowsTheTransportsStatusAndClockDrift) {
  build(true);
  withTransport();
  {
    std::lock_guard<std::mutex> lock(transport_->mu);
    // An offset of -2.5 s is shown as -3 s, not cut off to -2.
    transport_->offset = -2500ms;
    // Changed after withTransport() stored the fallback label, so the snapshot has to ask the
    // transport itself for its current status.
    transport_->label = "跨平台信令重连中 (fake)";
  }
  start();
  auto snap = relay_->Snapshot();
  EXPECT_EQ(snap.SignalingStatus, "跨平台信令重连中 (fake)");
  ASSERT_TRUE(snap.ClockDriftSec.has_value());
  EXPECT_EQ(*snap.ClockDriftSec, -3);
  ASSERT_TRUE(snap.Health.has_value());
  EXPECT_EQ(snap.Health->SignalingState, "disabled");  // the stored setting is "off"
  EXPECT_EQ(snap.Health->ClockDriftSec, std::optional<int64_t>(-3));
  EXPECT_EQ(snap.TriageCode, "#RELAY_CROSS_SUBNET_NO_PS5");
  EXPECT_NE(snap.CompactDiagnosticText.find("时钟=-3s"), std::string::npos);
  auto j = SnapshotToJSON(snap);
  EXPECT_EQ(j["clockDriftSec"], -3);
}

// ---- knocks and punching ----

TEST_F(ControlPlaneTest, KnockIsPunchedTwelveRoundsAndAnsweredOnce) {
  build(true);
  withTransport();
  start();
  ASSERT_TRUE(settles([&] { return transport_->publishedCount() == 1; }));
  TestPhone phone(port_, secret_);
  auto k = knockFrom("knock-0001-abcdef", {{"127.0.0.1", phone.localPort(), "lanIPv4"}});
  transport_->knock(k);
  transport_->knock(k);  // a second server's copy is acted upon once
  int punches = 0;
  while (auto r = phone.recv(1500ms)) {
    ASSERT_EQ(r->type, protocol::TypePunch);
    auto p = protocol::DecodePunch(r->body);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->KnockID, "knock-0001-abcdef");
    auto status = protocol::ParseStatusJSON(p->StatusJSON);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->Port, port_);
    ++punches;
  }
  EXPECT_EQ(punches, kPunchRounds);
  auto snap = relay_->Snapshot();
  EXPECT_EQ(snap.KnocksReceived, 1u);
  EXPECT_EQ(snap.PunchesSent, uint64_t(kPunchRounds));
  EXPECT_TRUE(hasLog(fmt::format("收到手机打洞敲门 knock-00… [probe] → 127.0.0.1:{}", phone.localPort())));
  RelayParts::waitTasks(*relay_);
  auto ads = transport_->ads();
  ASSERT_EQ(ads.size(), 2u);
  EXPECT_EQ(ads[1].ReplyToKnockID, "knock-0001-abcdef");
  EXPECT_EQ(ads[1].Endpoints, ads[0].Endpoints);
  EXPECT_EQ(RelayParts::activeBursts(*relay_), 0u);
}

TEST_F(ControlPlaneTest, IPv6EndpointGetsOneDatagramPerRoundFromEachIPv6Socket) {
  build(true);
  withTransport();
  start();
  // An IPv6-only listener stands in for the phone, so what it counts arrived over IPv6.
  auto sock = network::ListenUDP6Only(*base::Context::Background(), "[::1]:0");
  ASSERT_TRUE(sock.has_value());
  transport_->knock(knockFrom("v6-knock", {{"::1", sock->LocalAddr().port, "ipv6"}}));
  int n = 0;
  uint8_t buf[2048];
  for (;;) {
    // The loop ends after 1.5 s of silence, when the burst is over.
    if (!loopback::WaitReadable(sock->Fd(), 1500)) break;
    if (network::sys::RecvFrom(sock->Fd(), buf, sizeof buf, nullptr, nullptr) > 0) ++n;
  }
  EXPECT_EQ(n, kPunchRounds);
}

TEST_F(ControlPlaneTest, HelloFromThePunchedAddressEndsTheBurst) {
  build(true);
  withTransport();
  RelayParts::setTimings(*relay_, 1ms, {});
  start();
  TestPhone phone(port_, secret_);
  transport_->knock(knockFrom("cancel-me", {{"127.0.0.1", phone.localPort(), "lanIPv4"}}));
  int punches = 0;
  while (punches < 4) {
    auto r = phone.recv(2000ms);
    ASSERT_TRUE(r.has_value());
    if (r->type == protocol::TypePunch) ++punches;
  }
  ASSERT_TRUE(phone.hello("iPhone", 0x7F).has_value());
  int after = 0;
  while (auto r = phone.recv(1500ms)) after += r->type == protocol::TypePunch ? 1 : 0;
  EXPECT_LE(after, 1);  // at most the round that was on its way
  EXPECT_EQ(RelayParts::activeBursts(*relay_), 0u);
}

TEST_F(ControlPlaneTest, KnockClockWindowsCountersAndRateLimitedMessages) {
  build(true);
  withTransport();
  start();
  TestPhone phone(port_, secret_);
  std::vector<profile::Endpoint> eps = {{"127.0.0.1", phone.localPort(), "lanIPv4"}};

  // With no server clock known, 400 s is outside the accepted window. Both knocks are counted as
  // dropped, but the message is rate-limited and appears once.
  transport_->knock(knockFrom("old-1", eps, 400));
  transport_->knock(knockFrom("old-2", eps, 400));
  auto snap = relay_->Snapshot();
  EXPECT_EQ(snap.KnocksDroppedClock, 2u);
  EXPECT_EQ(snap.KnocksReceived, 0u);
  EXPECT_EQ(countLogs("丢弃超时敲门"), 1u);
  EXPECT_TRUE(hasLog("丢弃超时敲门（时间偏差约 400 秒），请同步本机系统时间"));

  // A difference of 200 s in either direction is accepted with a hint. The IDs differ because a
  // repeated ID would be ignored, and the hint too is logged once for both.
  transport_->knock(knockFrom("skewed-1", eps, 200));
  transport_->knock(knockFrom("skewed-2", eps, -200));
  EXPECT_TRUE(hasLog("检测到本机系统时间偏差约 200 秒（已自动兼容放行，建议同步系统时间）"));
  EXPECT_EQ(countLogs("检测到本机系统时间偏差"), 1u);
  EXPECT_EQ(relay_->Snapshot().KnocksReceived, 2u);

  // With the server's clock known, the adjusted age decides.
  {
    std::lock_guard<std::mutex> lock(transport_->mu);
    // The offset is taken off the age: 400 - 370 leaves 30 s, which is accepted although the raw
    // age is far too large.
    transport_->offset = 370s;
  }
  transport_->knock(knockFrom("adjusted", eps, 400));
  EXPECT_EQ(relay_->Snapshot().KnocksReceived, 3u);
  {
    std::lock_guard<std::mutex> lock(transport_->mu);
    // 400 - 250 leaves 150 s, which is refused even though a raw 200 s passed above. Once the
    // server's clock is known, the window is narrower.
    transport_->offset = 250s;
  }
  transport_->knock(knockFrom("too-old", eps, 400));
  snap = relay_->Snapshot();
  EXPECT_EQ(snap.KnocksReceived, 3u);
  EXPECT_EQ(snap.KnocksDroppedClock, 3u);

  // Unset creation times and blank IDs leave no trace.
  auto unset = knockFrom("unset", eps);
  // A creation time of zero is ignored rather than treated as very old, so it does not raise the
  // clock-drop counter either.
  unset.CreatedAt = 0;
  transport_->knock(unset);
  transport_->knock(knockFrom("   ", eps));
  snap = relay_->Snapshot();
  EXPECT_EQ(snap.KnocksReceived, 3u);
  EXPECT_EQ(snap.KnocksDroppedClock, 3u);
}

TEST_F(ControlPlaneTest, HandledKnockRecordIsClearedAfter64Knocks) {
  build(true);
  withTransport();
  start();
  std::vector<profile::Endpoint> none;  // no endpoints: nothing to punch, only the record
  // Fills the record of handled IDs with k0 to k63, each counted once.
  for (int i = 0; i < 64; ++i) transport_->knock(knockFrom("k" + std::to_string(i), none));
  EXPECT_EQ(relay_->Snapshot().KnocksReceived, 64u);
  // Still in the record, so it is taken for a duplicate.
  transport_->knock(knockFrom("k0", none));
  EXPECT_EQ(relay_->Snapshot().KnocksReceived, 64u);
  // The 65th distinct ID empties the full record before it is entered, bringing the count to 65.
  // k0 is then unknown again and counts as the 66th.
  transport_->knock(knockFrom("k64", none));  // the record is full: cleared first
  transport_->knock(knockFrom("k0", none));
  EXPECT_EQ(relay_->Snapshot().KnocksReceived, 66u);
}

// ---- normal mode: refresh, scans and wake tracking through the fakes ----

TEST_F(ControlPlaneTest, RefreshKnockScansRefreshesAndRepliesOnceAfterwards) {
  build(false);
  withTransport();
  // A custom host gives the profile an endpoint whatever this machine's own network.
  ASSERT_TRUE(relay_->UpdateConfig("", 0, "relay.home.example", "off").has_value());
  start(freeUDPPort());
  // The start-up refresh (forced, so always logged) and scan run in the background.
  ASSERT_TRUE(settles([&] { return countLogs("网络刷新：") >= 1; }));
  RelayParts::waitTasks(*relay_);
  std::vector<size_t> refreshLinesAtPublish;
  {
    std::lock_guard<std::mutex> lock(transport_->mu);
    transport_->onPublish = [&] { refreshLinesAtPublish.push_back(countLogs("网络刷新：")); };
  }
  size_t before = transport_->publishedCount();
  size_t refreshes = countLogs("网络刷新：");
  lan_.takeCalls();
  TestPhone phone(port_, secret_);
  transport_->knock(knockFrom("refresh-knock", {{"127.0.0.1", phone.localPort(), "lanIPv4"}}, 0, "ReFresh"));
  RelayParts::waitTasks(*relay_);
  auto calls = lan_.takeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "subnet:192.168.50.2:192.168.50:192.168.50.2");  // a full scan first
  EXPECT_EQ(countLogs("网络刷新："), refreshes + 1);                        // forced: logged again
  auto ads = transport_->ads();
  std::lock_guard<std::mutex> lock(transport_->mu);
  ASSERT_EQ(ads.size(), before + 1);
  EXPECT_EQ(ads.back().ReplyToKnockID, "refresh-knock");
  ASSERT_EQ(refreshLinesAtPublish.size(), 1u);
  EXPECT_EQ(refreshLinesAtPublish[0], refreshes + 1);  // sent after the refresh
  transport_->onPublish = nullptr;
}

TEST_F(ControlPlaneTest, NormalModePunchesPrivateTargetsPlainly) {
  build(false);
  withTransport();
  start(freeUDPPort());
  RelayParts::waitTasks(*relay_);
  TestPhone phone(port_, secret_);
  transport_->knock(knockFrom("plain", {{"127.0.0.1", phone.localPort(), "lanIPv4"}}));
  int punches = 0;
  while (auto r = phone.recv(1500ms)) punches += r->type == protocol::TypePunch ? 1 : 0;
  EXPECT_EQ(punches, kPunchRounds);
}

// ---- STUN probe ----

// A STUN server on loopback that answers one binding request with a mapped
// address of its choosing, or with an answer for another transaction; with
// `after` it answers only once that server has.
TEST_F(ControlPlaneTest, STUNProbeOverTheRelaySocket) {
  build(true);
  start();
  {
    FakeSTUN a("203.0.113.5", 40000), b("203.0.113.5", 40000, &a);
    auto r = RelayParts::stun(*relay_, {a.addr(), b.addr()}, 2s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, "203.0.113.5:40000");
    EXPECT_FALSE(r->second);
  }
  {
    // Two ports: symmetric, and the port of the answer that came first.
    FakeSTUN b("203.0.113.5", 40002), a("203.0.113.5", 40001, &b);
    auto r = RelayParts::stun(*relay_, {a.addr(), b.addr()}, 2s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, "203.0.113.5:40002");
    EXPECT_TRUE(r->second);
  }
  {
    // One silent server: after the time-out the answers seen so far count;
    // an answer for another transaction does not.
    FakeSTUN a("203.0.113.7", 41000), bad("198.51.100.1", 1, nullptr, true);
    network::HostPort silent{"127.0.0.1", freeUDPPort()};
    auto started = std::chrono::steady_clock::now();
    auto r = RelayParts::stun(*relay_, {a.addr(), silent, bad.addr()}, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, "203.0.113.7:41000");
    EXPECT_FALSE(r->second);
    EXPECT_TRUE(settles([&] { return bad.answered(); }));
  }
  {
    // The first server answers at once while the second one's name is still
    // being looked up: its answer must not end the probe alone.
    FakeSTUN a("203.0.113.9", 42001), b("203.0.113.9", 42002);
    lanProbeHooks slowLookup = lan_.hooks();
    slowLookup.lookupIPv4 = [&](const base::ContextPtr&, const std::string& host) {
      if (host != "second.stun.test") return std::vector<std::string>{host};
      settles([&] { return a.answered(); }, 500ms);
      return std::vector<std::string>{"127.0.0.1"};
    };
    RelayParts::setHooks(*relay_, slowLookup);
    auto r = RelayParts::stun(*relay_, {a.addr(), {"second.stun.test", b.addr().port}}, 2s);
    RelayParts::setHooks(*relay_, lan_.hooks());
    ASSERT_TRUE(r.has_value());
    // Both requests leave together, so either answer may come first.
    EXPECT_TRUE(r->first == "203.0.113.9:42001" || r->first == "203.0.113.9:42002") << r->first;
    EXPECT_TRUE(r->second);
  }
  // Nothing resolvable, or no answer at all: no result.
  EXPECT_FALSE(RelayParts::stun(*relay_, {}, 200ms).has_value());
  EXPECT_FALSE(RelayParts::stun(*relay_, {{"127.0.0.1", freeUDPPort()}}, 200ms).has_value());
  // The session protocol on the same socket is not disturbed.
  TestPhone phone(port_, secret_);
  EXPECT_TRUE(phone.hello("iPhone", 0x7F).has_value());
}

// ---- what the LAN says, within bounds ----

// One LAN host answering the scan for 200 addresses with long names full of
// control characters: the list keeps a bounded number of clean records, and
// every handshake reply still goes out within its datagram.
TEST_F(ControlPlaneTest, AnInflatedConsoleListNeitherSilencesNorBloatsHandshakeReplies) {
  build(true);
  withTransport();
  start();
  std::string longName = "\x1b[31m\a" + std::string(1000, 'x') + "\u202e";
  {
    std::lock_guard<std::mutex> lock(lan_.mu);
    for (int i = 1; i <= 200; ++i) {
      auto c = console(std::to_string(i) + std::string(300, 'A'), "192.168.50." + std::to_string(i), "ready");
      c.Name = "客厅" + longName;
      c.RunningAppName = longName;
      lan_.subnetAnswer.push_back(c);
    }
  }
  RelayParts::scan(*relay_, true);
  std::vector<std::string> v6;
  for (int i = 0; i < 6; ++i) v6.push_back("2001:db8:aaaa:bbbb:cccc:dddd:eeee:ff0" + std::to_string(i));
  RelayParts::setIPv6(*relay_, v6);
  auto hosts = relay_->Snapshot().DiscoveredHosts;
  ASSERT_EQ(hosts.size(), discovery::kMaxConsoles);
  for (const auto& h : hosts) {
    EXPECT_EQ(base::RuneCount(h.Name), discovery::kMaxConsoleTextRunes);
    EXPECT_TRUE(base::HasPrefix(h.Name, "客厅[31mxxx")) << base::Quote(h.Name);
    EXPECT_EQ(base::RuneCount(h.HostID), discovery::kMaxConsoleTextRunes);
    EXPECT_EQ(h.RunningAppName.find('\a'), std::string::npos);
  }

  // A punch carries the status too.
  TestPhone punched(port_, secret_);
  transport_->knock(
      knockFrom("knock-" + std::string(30, 'k'), {{"127.0.0.1", punched.localPort(), "lanIPv4"}}));
  auto punch = punched.recvType(protocol::TypePunch);
  ASSERT_TRUE(punch.has_value());
  EXPECT_LE(punched.lastWire().size(), protocol::MaxAgreedDatagramSize);
  ASSERT_TRUE(protocol::DecodePunch(punch->body).has_value());

  TestPhone p(port_, secret_);
  base::Bytes body;
  auto pong = p.probe(body);
  ASSERT_TRUE(pong.has_value());
  EXPECT_LE(p.lastWire().size(), protocol::MaxAgreedDatagramSize);
  auto st = protocol::ParseStatusJSON(pong->StatusJSON);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Name, "Test Relay");
  EXPECT_EQ(st->GlobalIPv6s, v6);
  ASSERT_TRUE(st->Hosts.empty() || st->Hosts[0] == discovery::ConsoleInfoToJSON(hosts[0]));

  // A hello-ack fits the size the phone proposed, and the session works.
  ASSERT_TRUE(p.hello("Phone", 0x7F, std::nullopt, false).has_value());
  EXPECT_LE(p.lastWire().size(), protocol::MaxAgreedDatagramSize);
  p.sendSession(protocol::TypePing, base::Bytes{'p', 'i', 'n', 'g'});
  EXPECT_TRUE(p.recvType(protocol::TypePing).has_value());
  base::Bytes nonce(16, 0x5A);
  p.sendRaw(p.sealHandshake(protocol::TypeHello, protocol::EncodeHello(nonce, 400, "Small", 0x7F)));
  auto small = p.recvType(protocol::TypeHelloAck);
  ASSERT_TRUE(small.has_value());
  EXPECT_LE(p.lastWire().size(), 400u);
  EXPECT_TRUE(protocol::DecodeHelloAck(small->body).has_value());
}

// ---- Wake-on-LAN devices ----

TEST_F(ControlPlaneTest, WakeOnLANDevicesAreSavedReplacedAndRemoved) {
  build(true);
  // A blank name is replaced by one made from the last two bytes of the MAC address, which itself
  // is normalised to upper case with colons. The empty ID asks for a new one of 36 characters.
  auto first = relay_->AddWOLDevice("", "  ", "aa-bb-cc-dd-ee-ff", "192.168.50.7", "");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Name, "设备 EE:FF");
  EXPECT_EQ(first->MAC, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(first->ID.size(), 36u);
  EXPECT_TRUE(hasLog("已保存远程唤醒设备：设备 EE:FF (AA:BB:CC:DD:EE:FF)"));

  // No ID is given, but the MAC is known, so the entry is replaced and keeps its ID instead of
  // appearing twice.
  auto again = relay_->AddWOLDevice("", "NAS", "AA:BB:CC:DD:EE:FF", "", "10.0.0.255");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, first->ID);
  auto devices = relay_->Config().WOLDevices;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Name, "NAS");
  EXPECT_EQ(store_->LoadOrCreate("x")->Config.WOLDevices, devices);

  struct {
    std::string ip, broadcast, error;
  } refused[] = {
      {"8.8.8.8", "", "WOL 设备 IP 必须是家庭局域网私网地址"},
      {"127.0.0.1", "", "WOL 设备 IP 必须是家庭局域网私网地址"},
      {"", "203.0.113.255", "WOL 广播地址必须是局域网地址或 255.255.255.255"},
  };
  for (const auto& c : refused) {
    auto r = relay_->AddWOLDevice("", "x", "11:22:33:44:55:66", c.ip, c.broadcast);
    ASSERT_FALSE(r.has_value()) << c.ip << c.broadcast;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The limited broadcast address is accepted although it is not in a private range.
  EXPECT_TRUE(relay_->AddWOLDevice("", "x", "11:22:33:44:55:66", "", "255.255.255.255").has_value());
  EXPECT_FALSE(relay_->AddWOLDevice("", "x", "not-a-mac", "", "").has_value());

  EXPECT_EQ(relay_->RemoveWOLDevice(" ").error().Message(), "缺少设备 ID");
  EXPECT_EQ(relay_->RemoveWOLDevice("nope").error().Message(), "未找到指定的 WOL 设备");
  // A MAC address in any case serves as an ID here. The device saved with the broadcast address
  // above remains.
  ASSERT_TRUE(relay_->RemoveWOLDevice("aa:bb:cc:dd:ee:ff").has_value());
  EXPECT_TRUE(hasLog("已删除远程唤醒设备"));
  ASSERT_EQ(relay_->Config().WOLDevices.size(), 1u);
  EXPECT_EQ(relay_->Config().WOLDevices[0].MAC, "11:22:33:44:55:66");
}

// ---- log export ----

TEST_F(ControlPlaneTest, ExportKeepsTheLastLinesAndRedactsThem) {
  build(true);
  start();
  std::string link = relay_->Snapshot().PairingURL;
  std::filesystem::create_directories(dir_ + "/logs");
  {
    std::ofstream f(dir_ + "/logs/Tessaro.log", std::ios::binary);
    for (int i = 0; i < 1000; ++i) f << "12:00:00 line " << i << "\n";
    f << "12:00:01 pairing " << link << " via https://user:pw@push.ntfy.sh/x\n\n";
  }
  std::string text = relay_->ExportLogText();
  auto lines = base::Split(text, "\n");
  // Ten header lines, a blank line with a title, and 400 log lines. The assertion protects the
  // indexing below.
  ASSERT_GE(lines.size(), 10u + 2u + 400u);
  // The build's own platform names the export.
  const std::string platformName = platformDisplayName(relay_->Snapshot().Platform);
  EXPECT_TRUE(base::HasPrefix(lines[0], "Tessaro " + platformName + " 日志 (Test Relay) · "));
  EXPECT_TRUE(base::HasPrefix(lines[1], "导出时间："));
  EXPECT_TRUE(base::HasSuffix(lines[1], "（时钟偏差：未知）"));
  EXPECT_EQ(lines[2], "体检结论：#RELAY_CROSS_SUBNET_NO_PS5 · 还没找到家里的 PS5");
  EXPECT_TRUE(base::HasPrefix(lines[3], fmt::format("监听端口：UDP {}（运行中，运行时长 00:00:", port_)));
  EXPECT_EQ(lines[4], "路由识别：路由器/光猫");
  EXPECT_EQ(lines[5], "公网 IPv6：::1");
  EXPECT_EQ(lines[6], "外网 IPv4：未检测到（双层 NAT=false，UPnP v4/v6=false/false，代理=false）");
  EXPECT_EQ(lines[7], "远程信令状态：未启用（回环测试）");
  EXPECT_EQ(lines[8], "收到敲门：0（时钟超窗丢弃 0） · 打洞次数：0");
  EXPECT_EQ(lines[9], "局域网主机：暂无");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "== " + platformName + " 家庭直连运行日志 ==");
  EXPECT_EQ(lines.size(), 12u + 400u);
  EXPECT_EQ(lines[12], "12:00:00 line 601");
  // Three things must be gone from the line: the payload of the pairing link, the user and
  // password in the URL, and the signaling host with its path. The blank line at the end of the
  // file is dropped too.
  EXPECT_EQ(lines.back(),
            "12:00:01 pairing bellwyn://relay?d=<REDACTED> via https://<REDACTED>@<signal-relay>");

  // Without a readable file the in-memory lines are exported.
  std::filesystem::remove(dir_ + "/logs/Tessaro.log");
  text = relay_->ExportLogText();
  EXPECT_NE(text.find("家庭直连服务已启动"), std::string::npos);
}

}  // namespace
}  // namespace tessaro::relay
