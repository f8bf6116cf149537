// The JSON endpoints against a loopback relay: what each changes, its
// statuses and texts, the firewall cache and the state document.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "fixture.h"
#include "network/udp.h"
#include "webui/api_bodies.h"
#include "webui/qr.h"

namespace tessaro::webui {
namespace {

// The request itself must have succeeded, since r is dereferenced unchecked. A body that is not
// JSON fails the test and yields an empty value, so the caller can go on.
base::Json parse(const httplib::Result& r) {
  auto j = base::ParseJSON(r->body);
  EXPECT_TRUE(j) << r->body;
  return j ? *j : base::Json();
}

class ConsoleAPI : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // Serving begins once the base fixture is complete. The two fixtures further down leave this
    // out and call the server object directly, without HTTP.
    start();
  }
};

TEST_F(ConsoleAPI, ToggleStopsAndStartsTheRelay) {
  auto off = api("/api/toggle", R"({"enabled":false})");
  ASSERT_EQ(off->status, 200) << off->body;
  EXPECT_EQ(off->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(off->get_header_value("Cache-Control"), "no-store");
  auto j = parse(off);
  EXPECT_EQ(j["ok"], true);
  // The reply carries the state after the change. The running relay and its stored setting are
  // checked separately below, because the route has to change both.
  EXPECT_EQ(j["state"]["isRunning"], false);
  EXPECT_FALSE(relaySrv->IsRunning());
  EXPECT_FALSE(relaySrv->Config().RelayEnabled);

  auto on = api("/api/toggle", R"({"enabled":true})");
  ASSERT_EQ(on->status, 200) << on->body;
  EXPECT_EQ(parse(on)["state"]["isRunning"], true);
  EXPECT_TRUE(relaySrv->Config().RelayEnabled);

  // This route reports errors as plain text, unlike the config and services routes, which answer
  // with a JSON "error" field.
  auto bad = api("/api/toggle", "{");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(api("/api/toggle", R"({"enabled":"yes"})")->status, 400);
  // Without "enabled" nothing is switched.
  host.autoStart = true;
  // Both switches are on at this point, so a missing "enabled" read as false would show in the
  // checks after the loop.
  for (const char* route : {"/api/toggle", "/api/autostart"}) {
    for (const char* body : {"{}", ""}) {
      auto r = api(route, body);
      ASSERT_TRUE(r) << route;
      EXPECT_EQ(r->status, 400) << route << " " << body;
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << route;
    }
  }
  EXPECT_TRUE(relaySrv->Config().RelayEnabled);
  EXPECT_TRUE(host.autoStart.load());
  EXPECT_EQ(api("/api/toggle", "")->status, 400);
}

TEST_F(ConsoleAPI, ConfigKeepsThePortForZeroAndRefusesOutOfRange) {
  // Port 0 in the request means "keep the current one", so the stored port must still equal the
  // one bound before.
  uint16_t before = relaySrv->Snapshot().BoundPort;
  auto r = api("/api/config", R"({"name":"客厅基站","port":0})");
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = parse(r);
  EXPECT_EQ(j["state"]["relayName"], "客厅基站");
  EXPECT_EQ(relaySrv->Config().Port, before);

  auto high = api("/api/config", R"({"name":"其他","port":70000})");
  EXPECT_EQ(high->status, 400);
  EXPECT_EQ(parse(high)["error"], "UDP 端口必须在 1 到 65535 之间");
  EXPECT_EQ(api("/api/config", R"({"port":-1})")->status, 400);
  // A refused request changes nothing: the name sent along with port 70000 was not saved either.
  EXPECT_EQ(relaySrv->Config().Name, "客厅基站");
  // A fraction is refused, not rounded.
  EXPECT_EQ(api("/api/config", R"({"port":1.5})")->status, 400);
}

// A port another program holds is refused with the bind error, the relay
// goes on running and the saved configuration keeps the port that worked, so
// the next start does not fail on it.
TEST_F(ConsoleAPI, ConfigWithAPortInUseKeepsTheRelayRunningAndThePortThatWorked) {
  auto held = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(held) << held.error().Message();
  uint16_t taken = held->LocalAddr().port;
  const uint16_t savedPort = relaySrv->Config().Port;
  auto r = api("/api/config", R"({"name":"客厅基站","port":)" + std::to_string(taken) + "}");
  ASSERT_EQ(r->status, 400) << r->body;
  auto j = parse(r);
  EXPECT_EQ(j["ok"], false);
  EXPECT_NE(j["error"].get<std::string>().find(std::to_string(taken)), std::string::npos) << r->body;
  EXPECT_TRUE(relaySrv->IsRunning()) << "the relay stayed stopped";
  EXPECT_NE(relaySrv->Snapshot().BoundPort, taken);
  EXPECT_EQ(relaySrv->Config().Port, savedPort);
  // What the next start reads.
  profile::ConfigStore store((dir / "config.json").string());
  auto loaded = store.LoadOrCreate("");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Config.Port, savedPort);
  EXPECT_EQ(loaded->Config.Name, "客厅基站") << "the rest of the change was lost";
}

TEST_F(ConsoleAPI, ServicesValidatePortsAndClampTheLimit) {
  // A port outside the range is named in the error. A wrong type and broken JSON share one general
  // text.
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"extraTCPPorts":[0]})", 400, "无效 TCP 端口：0"},
      {R"({"extraUDPPorts":[70000]})", 400, "无效 UDP 端口：70000"},
      {R"({"extraTCPPorts":"22"})", 400, "请求格式无效"},
      {"[", 400, "请求格式无效"},
  };
  for (const auto& c : cases) {
    auto r = api("/api/services", c.body);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(parse(r)["error"], c.error) << c.body;
  }
  // The text form takes precedence over the list: the 0 in extraTCPPorts would be refused by
  // itself, as in the first row above, but is not looked at here. Commas and semicolons both
  // separate, and the repeated 22 is dropped. UDP has no text in this request, so its list is
  // used.
  auto text =
      api("/api/services", R"({"extraTCPText":"22, 8080;22","extraTCPPorts":[0],"extraUDPPorts":[9000]})");
  ASSERT_EQ(text->status, 200) << text->body;
  auto cfg = relaySrv->Config();
  EXPECT_EQ(cfg.ExtraTCPPorts, (std::vector<uint16_t>{22, 8080}));
  EXPECT_EQ(cfg.ExtraUDPPorts, (std::vector<uint16_t>{9000}));

  // The limit is pulled into 1 to 8 where a port would be refused: 12 becomes 8, -3 becomes 1 and
  // 3 stays.
  struct Limit {
    int64_t given;
    int64_t applied;
  } limits[] = {{12, 8}, {-3, 1}, {3, 3}};
  for (const auto& l : limits) {
    auto r = api("/api/services", R"({"maxConcurrentSessions":)" + std::to_string(l.given) + "}");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(relaySrv->Config().MaxConcurrentSessions, l.applied) << l.given;
  }
}

TEST_F(ConsoleAPI, WakeOnLANDevicesAreSavedAndRemoved) {
  auto add = api("/api/wol/devices", R"({"name":"NAS","mac":"AA:BB:CC:DD:EE:FF","ip":"192.168.1.9"})");
  ASSERT_EQ(add->status, 200) << add->body;
  auto j = parse(add);
  ASSERT_TRUE(j["device"].is_object());
  // The request names no ID; the server assigns one, and deleting needs it.
  std::string id = j["device"]["id"];
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(j["state"]["wolDevices"].size(), 1u);

  // Valid JSON, but not an object, so it gets the same answer as broken JSON.
  EXPECT_EQ(parse(api("/api/wol/devices", "7"))["error"], "请求格式无效");
  auto badMAC = api("/api/wol/devices", R"({"name":"x","mac":"not a mac"})");
  EXPECT_EQ(badMAC->status, 400);

  auto del = api("/api/wol/delete", R"({"id":")" + id + "\"}");
  ASSERT_EQ(del->status, 200) << del->body;
  EXPECT_EQ(parse(del)["state"]["wolDevices"].size(), 0u);
  EXPECT_EQ(parse(api("/api/wol/delete", "[]"))["error"], "请求格式无效");
}

TEST_F(ConsoleAPI, SecretResetChangesTheNextQRImage) {
  auto before = get(withToken("/api/qr.svg"));
  ASSERT_EQ(before->status, 200);
  EXPECT_EQ(before->get_header_value("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(before->get_header_value("Cache-Control"), "no-store");
  auto snap = relaySrv->Snapshot();
  // The image holds the QR link, or the plain pairing link when the former is blank. The snapshot
  // has to be read before the reset below, which changes the content.
  std::string content = base::TrimSpace(snap.QRPairingURL).empty() ? snap.PairingURL : snap.QRPairingURL;
  EXPECT_EQ(before->body, *encodeQRSVG(content));

  auto reset = api("/api/regenerate-secret");
  ASSERT_EQ(reset->status, 200) << reset->body;
  auto after = get(withToken("/api/qr.svg"));
  EXPECT_NE(before->body, after->body);

  auto png = get(withToken("/api/qr.png"));
  ASSERT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  // The first byte of a PNG file is not text; the three after it spell the name.
  EXPECT_EQ(png->body.substr(1, 3), "PNG");
}

TEST_F(ConsoleAPI, LogExportNamesTheFileAfterPlatformAndTime) {
  auto r = get(withToken("/api/logs/export"));
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // regex_match needs the whole header to fit, so extra text after the file name fails too.
  std::regex want(R"(attachment; filename="Tessaro-Linux-\d{8}-\d{6}\.txt")");
  EXPECT_TRUE(std::regex_match(r->get_header_value("Content-Disposition"), want))
      << r->get_header_value("Content-Disposition");
  EXPECT_NE(r->body.find("Tessaro"), std::string::npos);
  // Any method.
  EXPECT_EQ(post(withToken("/api/logs/export"), "")->status, 200);
}

TEST_F(ConsoleAPI, AutostartAndFirewallUseTheHostServices) {
  auto on = api("/api/autostart", R"({"enabled":true})");
  ASSERT_EQ(on->status, 200);
  EXPECT_TRUE(host.autoStart);
  EXPECT_EQ(parse(on)["state"]["autoStart"], true);
  EXPECT_EQ(api("/api/autostart", "nope")->status, 400);

  auto fw = api("/api/firewall");
  ASSERT_EQ(fw->status, 200) << fw->body;
  // The count shows that one request adds the rule once.
  EXPECT_EQ(host.firewallAdds, 1);
  // The rule was added, so the state after it checks again and sees it.
  EXPECT_EQ(parse(fw)["state"]["firewallAllowed"], true);
}

TEST_F(ConsoleAPI, StateDocumentAppendsTheConsoleFields) {
  auto r = get(withToken("/api/state"));
  ASSERT_EQ(r->status, 200);
  auto j = parse(r);
  // Order matters here, so the keys are gathered by iteration. That needs a JSON type which keeps
  // insertion order; a sorted one would put "appVersion" ahead of "isRunning".
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The expected tail has seven names at most, so this also keeps the iterator arithmetic below
  // inside the vector.
  ASSERT_GE(keys.size(), 8u);
  EXPECT_EQ(keys.front(), "isRunning");
  std::vector<std::string> want = {"autoStart", "firewallAllowed", "appVersion"};
  // The two git fields may be absent, but when present their place is fixed.
  if (j.contains("gitCommit")) want.push_back("gitCommit");
  if (j.contains("gitTag")) want.push_back("gitTag");
  want.push_back("goos");
  want.push_back("lanMode");
  EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<long>(want.size()), keys.end()), want);
  EXPECT_EQ(j["goos"], std::string(currentGOOS()));  // the system the program was built for
  EXPECT_EQ(j["appVersion"], "3.2.0");
  EXPECT_EQ(j["lanMode"], false);
  EXPECT_TRUE(j["discoveredHosts"].is_array());
}

TEST_F(ConsoleAPI, FirewallAnswerIsCachedPerPort) {
  uint16_t boundPort = relaySrv->Snapshot().BoundPort;
  ASSERT_NE(boundPort, 0);
  // Two builds in a row with the same port must lead to one check; the second is answered from the
  // cache.
  server->buildUIState();
  server->buildUIState();
  EXPECT_EQ(host.firewallChecks, 1);
  EXPECT_EQ(host.lastCheckedPort, boundPort);
  server->invalidateFirewallCache();
  server->buildUIState();
  EXPECT_EQ(host.firewallChecks, 2);

  // A new relay port is checked at once, not answered from the cache. The
  // kernel picks it: the plain and sanitizer copies of this test run side by
  // side, and a port in use fails the change.
  uint16_t newPort = [] {
    auto s = network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
    return s ? s->LocalAddr().port : uint16_t{0};
  }();
  // Port 0 would mean "keep the current port", and the test would then prove nothing.
  ASSERT_NE(newPort, 0);
  auto r = api("/api/config", R"({"port":)" + std::to_string(newPort) + "}");
  ASSERT_EQ(r->status, 200) << r->body;
  // The test does not clear the cache after the port change, so the new port alone has to cause
  // the check.
  server->buildUIState();
  EXPECT_EQ(host.lastCheckedPort, relaySrv->Snapshot().BoundPort);
}

// The event stream builds its state once a second on its own thread, which
// never runs the firewall check (netsh takes seconds): a stale entry starts
// one check on a task of its own, answered from the old entry meanwhile.
TEST_F(ConsoleAPI, TheEventStreamNeverWaitsForTheFirewallCheck) {
  uint16_t boundPort = relaySrv->Snapshot().BoundPort;
  ASSERT_NE(boundPort, 0);
  EXPECT_FALSE(server->buildUIState().FirewallAllowed);
  ASSERT_EQ(host.firewallChecks, 1);
  host.firewallAllowed = true;
  host.holdFirewallChecks = true;
  server->invalidateFirewallCache();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(server->buildUIState(false).FirewallAllowed);
  // The check runs on a task of its own (which may take a moment to start).
  for (int i = 0; i < 1000 && host.lastCheckThread.load() == std::this_thread::get_id(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(host.lastCheckThread.load(), std::this_thread::get_id());
  host.holdFirewallChecks = false;
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = server->buildUIState(false).FirewallAllowed;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << "the background check's answer comes with a later build";
  EXPECT_EQ(host.firewallChecks, 2) << "one background check for every build meanwhile";
}

class NeverStartedRelay : public ConsoleFixture {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which is where the relay would be started.
    startRelay = false;
    ConsoleFixture::SetUp();
  }
};

TEST_F(NeverStartedRelay, PortZeroNeedsNoFirewallCheck) {
  auto u = server->buildUIState();
  EXPECT_FALSE(u.FirewallAllowed);
  EXPECT_FALSE(u.Snapshot.IsRunning);
  // Counted after the first build, so the comparison below covers just the direct call with port
  // 0.
  int checks = host.firewallChecks;
  // The host would now say yes, yet port 0 still gives false: there is no port to ask about, and
  // the host is not asked.
  host.firewallAllowed = true;
  EXPECT_FALSE(server->cachedFirewallAllowed(0));
  EXPECT_EQ(host.firewallChecks, checks);
}

class CheckedFirewall : public ConsoleFixture {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp, like startRelay above.
    firewallRuleChecked = true;
    ConsoleFixture::SetUp();
  }
};

TEST_F(CheckedFirewall, MissingRuleBecomesTheVerdict) {
  // The host reports no rule at first. The missing rule then has to show in the code, the tier and
  // the compact text alike.
  auto u = server->buildUIState();
  EXPECT_EQ(u.Snapshot.TriageCode, "#RELAY_HOST_FIREWALL");
  EXPECT_EQ(u.Snapshot.HealthTier, "actionNeeded");
  EXPECT_NE(u.Snapshot.CompactDiagnosticText.find("防火墙:未放行"), std::string::npos)
      << u.Snapshot.CompactDiagnosticText;
  host.firewallAllowed = true;
  // The port has not changed, so without this the earlier "no" would come from the cache.
  server->invalidateFirewallCache();
  u = server->buildUIState();
  // Just the firewall code has to be gone; which verdict takes its place is left open.
  EXPECT_NE(u.Snapshot.TriageCode, "#RELAY_HOST_FIREWALL");
  EXPECT_TRUE(u.FirewallAllowed);
}

TEST(RequestBodies, DecodersAreTotalAndTyped) {
  // A switch needs its position; a missing one is no "off".
  for (const char* body : {"null", "{}", R"({"enabled":null})", R"({"Enable":true})", ""}) {
    EXPECT_FALSE(decodeEnabledBody(body)) << body;
  }
  // Field names match in any letter case and unknown fields are ignored.
  EXPECT_TRUE(decodeEnabledBody(R"({"ENABLED":true,"x":[1]})")->enabled);
  EXPECT_FALSE(decodeEnabledBody("[true]"));
  EXPECT_FALSE(decodeConfigBody(R"({"port":"1"})"));
  // This is 2^64 - 1, too large for a signed 64-bit integer. It is refused instead of wrapping
  // round to -1.
  EXPECT_FALSE(decodeConfigBody(R"({"port":18446744073709551615})"));
  auto s = decodeServicesBody(
      R"({"servicePresets":["ps5","xbox"],"extraTCPPorts":[1,2],"maxConcurrentSessions":3})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->servicePresets, (std::vector<std::string>{"ps5", "xbox"}));
  // The decoder keeps wide integers and leaves the range check to the route, which can then quote
  // a value such as 70000 in its error.
  EXPECT_EQ(s->extraTCPPorts, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(decodeServicesBody(R"({"servicePresets":[1]})"));
  // A blank ID is no decoding error; the MAC still comes through.
  auto w = decodeWakeBody(R"({"id":" ","mac":"aa:bb:cc:dd:ee:ff"})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->mac, "aa:bb:cc:dd:ee:ff");
}

}  // namespace
}  // namespace tessaro::webui
