/*
 * Turns the console's state into JSON and back, and supplies the name parts for export files.
 * UIStateToJSON starts from the snapshot's own object and adds the console's keys to it;
 * DecodeUIState walks the parsed object key by key through the typed readers and hands out either
 * a complete UIState or the first error. The two key lists are kept by hand, so a key renamed on
 * one side reads back as a default on the other without an error. Nothing here holds shared state,
 * so the order of calls is free.
 */
#include "webui/ui_state.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "base/strings.h"
#include "platform/device_name.h"

namespace tessaro::webui {

namespace {

// Typed reads that tell a wrong type apart from an absent key (Go's decoder
// leaves a field alone for a missing key or null, and fails on a mismatch).
base::Status readBool(const base::Json& obj, std::string_view key, bool& out) {
  // A missing key and an explicit null both succeed and leave `out` as the caller set it, so the
  // defaults in UIState survive.
  const base::Json* v = base::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return base::Err(base::Errorf("field {}: expected a boolean", key));
  out = v->get<bool>();
  return base::Ok();
}

base::Status readString(const base::Json& obj, std::string_view key, std::string& out) {
  const base::Json* v = base::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Err(base::Errorf("field {}: expected a string", key));
  out = v->get<std::string>();
  return base::Ok();
}

// The bounds come from the destination type, so each field gets the range of its own declaration.
// A number with a fraction part, such as 1.0, is not an integer here and fails.
template <typename T>
base::Status readInt(const base::Json& obj, std::string_view key, T& out) {
  const base::Json* v = base::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_number_integer()) return base::Err(base::Errorf("field {}: expected an integer", key));
  // Unsigned values are compared as uint64_t; read as int64_t, one above that type's maximum would
  // turn negative. With a 16-bit unsigned T, 70000 exceeds 65535 and is refused before the cast
  // could cut it to 4464.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return base::Err(base::Errorf("field {}: value out of range", key));
    }
    out = static_cast<T>(u);
    return base::Ok();
  }
  auto i = v->get<int64_t>();
  // The `i > 0` test guards the cast: -1 cast to uint64_t is 18446744073709551615 and would fail
  // the upper bound even for a signed T. For an unsigned T the lower bound is 0, so -1 is refused
  // there.
  if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
    return base::Err(base::Errorf("field {}: value out of range", key));
  }
  out = static_cast<T>(i);
  return base::Ok();
}

}  // namespace

base::Json UIStateToJSON(const UIState& s) {
  base::Json j = relay::SnapshotToJSON(s.Snapshot);
  j["autoStart"] = s.AutoStart;
  j["firewallAllowed"] = s.FirewallAllowed;
  j["appVersion"] = s.AppVersion;
  // Left out when empty; DecodeUIState reads the missing key back as an empty string, so the round
  // trip loses nothing.
  base::SetIfNotEmpty(j, "gitCommit", s.GitCommit);
  base::SetIfNotEmpty(j, "gitTag", s.GitTag);
  j["goos"] = s.GOOS;
  j["lanMode"] = s.LANMode;
  return j;
}

base::Result<UIState> DecodeUIState(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Err(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Err("state document is not a JSON object");
  UIState u;
  relay::Snapshot& s = u.Snapshot;
  base::Status st;
  // Keeps the first error and drops later ones. The argument is evaluated before the call, so
  // reading goes on after a failure, but the partly filled `u` is then discarded at the end.
  auto check = [&](base::Status r) {
    if (st && !r) st = r;
  };
  check(readBool(j, "isRunning", s.IsRunning));
  check(readString(j, "platform", s.Platform));
  check(readInt(j, "startedAtUnix", s.StartedAtUnix));
  check(readInt(j, "serviceUptimeSec", s.ServiceUptimeSec));
  check(readInt(j, "boundPort", s.BoundPort));
  check(readString(j, "relayId", s.RelayID));
  check(readString(j, "relayName", s.RelayName));
  check(readString(j, "customHost", s.CustomHost));
  check(readString(j, "signalURL", s.SignalURL));
  check(readString(j, "effectiveSignalURL", s.EffectiveSignalURL));
  check(readString(j, "signalingStatus", s.SignalingStatus));
  check(readString(j, "lanIPv4", s.LANIPv4));
  check(readString(j, "externalIPv4", s.ExternalIPv4));
  check(readString(j, "activeClientName", s.ActiveClientName));
  check(readString(j, "lastError", s.LastError));
  check(readString(j, "pairingURL", s.PairingURL));
  check(readString(j, "qrPairingURL", s.QRPairingURL));
  check(readInt(j, "maxConcurrentSessions", s.MaxConcurrentSessions));
  check(readString(j, "healthTier", s.HealthTier));
  check(readString(j, "healthHeadline", s.HealthHeadline));
  check(readString(j, "healthSummary", s.HealthSummary));
  check(readString(j, "triageScenario", s.TriageScenario));
  check(readString(j, "triageCode", s.TriageCode));
  check(readString(j, "compactDiagnosticText", s.CompactDiagnosticText));
  check(readBool(j, "autoStart", u.AutoStart));
  check(readBool(j, "firewallAllowed", u.FirewallAllowed));
  check(readString(j, "appVersion", u.AppVersion));
  check(readString(j, "gitCommit", u.GitCommit));
  check(readString(j, "gitTag", u.GitTag));
  check(readString(j, "goos", u.GOOS));
  check(readBool(j, "lanMode", u.LANMode));
  if (!st) return base::Err(st.error());
  return u;
}

// Trimming and lower-casing come first, so " NAS " matches "nas". An empty or unknown platform
// falls through to the last return.
std::string exportFilePrefix(std::string_view platform) {
  std::string p = base::ToLowerASCII(base::TrimSpace(platform));
  if (p == "mac") return "Mac";
  if (p == "nas") return "NAS";
  if (p == "box") return "Box";
  if (p == "ios") return "iOS";
  if (p == "linux") return "Linux";
  if (p == "android") return "Android";
  return "Windows";
}

// localtime_r fills a local tm, where localtime would share one buffer between threads. tm_year
// counts from 1900 and tm_mon from 0: 125 and 2 with day 7 at 09:05:02 give "20250307-090502".
std::string exportTimestamp(base::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view currentGOOS() { return platform::BuildPlatformToken(); }

}  // namespace tessaro::webui
