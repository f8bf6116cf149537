/*
 * Turns the status and health records into JSON objects and back. Writing goes from
 * EncodeStatusJSON through StatusToJSON, which nests the digest under "health". Reading runs the
 * other way: ParseStatusJSON, then StatusFromJSON, then HealthDigestFromJSON. Both readers pull
 * their fields through one Reader, which keeps going after a bad field and remembers the first
 * error, so a record may be returned only after error() has been checked.
 */
#include "protocol/status.h"

#include <cmath>
#include <limits>

namespace tessaro::protocol {
namespace {

using base::Json;

// Integral values are written without a fraction, as the phone's JSON reader
// has always seen them ("capturedAt":1734567890 rather than 1734567890.0).
Json floatValue(double v) {
  // The bound stays below 2^53 (about 9.007e15), where a double still holds each whole number
  // exactly, and well inside int64_t, so the cast is defined. 1734567890.0 becomes an integer,
  // while 1734567890.25 falls through and keeps its fraction.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  if (!std::isfinite(v)) return 0;  // JSON has no infinities; keep the document valid
  return v;
}

// A small reader that records the first type error; absent keys and nulls
// leave the field at its zero value.
class Reader {
 public:
  // Only a reference to the object is kept, so it must outlive the Reader and the pointers find()
  // returns.
  explicit Reader(const Json& obj) : obj_(obj) {}

  const Json* find(std::string_view key) {
    const Json* v = base::FindKey(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void fail(std::string_view key, std::string_view want) {
    // Later errors are ignored, so the message names the first bad field in reading order.
    if (!err_) err_ = base::Errorf("json: field \"{}\": want {}", key, want);
  }
  void str(std::string_view key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key, "string");
      }
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (const Json* v = find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        fail(key, "boolean");
      }
    }
  }
  // Presence decides whether the optional is set: false gives a set optional holding false, absent
  // or null leaves it empty. A wrong type also sets it to false, but the recorded error makes the
  // caller discard the record.
  void optBoolean(std::string_view key, std::optional<bool>& out) {
    if (find(key)) {
      bool b = false;
      boolean(key, b);
      out = b;
    }
  }
  void integer(std::string_view key, int64_t& out, int64_t lo = std::numeric_limits<int64_t>::min(),
               int64_t hi = std::numeric_limits<int64_t>::max()) {
    const Json* v = find(key);
    if (!v) return;
    // Unsigned values are tested first because is_number_integer() is true for them too. Comparing
    // as uint64_t makes 18446744073709551615 fail instead of wrapping to -1. Only hi is checked
    // here, so lo must be zero or less and hi must not be negative. A number with a fraction part,
    // even 80.0, matches neither branch and fails.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u <= static_cast<uint64_t>(hi)) {
        out = static_cast<int64_t>(u);
        return;
      }
    } else if (v->is_number_integer()) {
      int64_t i = v->get<int64_t>();
      if (i >= lo && i <= hi) {
        out = i;
        return;
      }
    }
    fail(key, "integer in range");
  }
  void optInteger(std::string_view key, std::optional<int64_t>& out) {
    if (find(key)) {
      int64_t i = 0;
      integer(key, i);
      out = i;
    }
  }
  // Integers are accepted as well, which is what lets a whole capturedAt written by floatValue be
  // read back.
  void number(std::string_view key, double& out) {
    if (const Json* v = find(key)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        fail(key, "number");
      }
    }
  }
  void strings(std::string_view key, std::vector<std::string>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "array of strings");
    // The old content is replaced only once the value is known to be an array. A bad item leaves a
    // partial list behind, along with the error.
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_string()) return fail(key, "array of strings");
      out.push_back(item.get<std::string>());
    }
  }
  void objects(std::string_view key, std::vector<Json>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "array of objects");
    out.clear();
    for (const auto& item : *v) {
      if (!item.is_object()) return fail(key, "array of objects");
      out.push_back(item);
    }
  }
  const std::optional<base::Error>& error() const { return err_; }

 private:
  const Json& obj_;
  std::optional<base::Error> err_;
};

}  // namespace

Json HealthDigestToJSON(const HealthDigest& d) {
  Json j = Json::object();
  j["v"] = d.Version;
  base::SetIfNotEmpty(j, "plat", d.Platform);
  base::SetIfNotEmpty(j, "ver", d.AppVersion);
  base::SetIfNonZero(j, "upSec", d.UptimeSec);
  j["v6Count"] = d.IPv6Count;
  base::SetIfNotEmpty(j, "v6Prefix", d.IPv6Prefix);
  j["nat"] = d.NAT;
  j["doubleNAT"] = d.DoubleNAT;
  j["wanKind"] = d.WANKind;
  j["upnpV4"] = d.UPnPV4;
  j["upnpV6"] = d.UPnPV6;
  base::SetIfNotEmpty(j, "lanSubnet", d.LANSubnet);
  base::SetIfNotEmpty(j, "routerBrand", d.RouterBrand);
  base::SetIfNotEmpty(j, "routerModel", d.RouterModel);
  // Tests that a value is present, not that it is true: a false result is written, an unknown one
  // is left out.
  if (d.FirewallOK) j["fwOk"] = *d.FirewallOK;
  j["tunActive"] = d.TUNActive;
  if (d.ClockDriftSec) j["clockDriftSec"] = *d.ClockDriftSec;
  base::SetIfNotEmpty(j, "sigState", d.SignalingState);
  j["knocksRecv"] = d.KnocksReceived;
  j["knocksDroppedClock"] = d.KnocksDroppedClock;
  j["punchesSent"] = d.PunchesSent;
  j["ps5Count"] = d.PS5Count;
  if (!d.PS5States.empty()) j["ps5States"] = base::ArrayOf(d.PS5States);
  // Zero stands for no capture time; leaving the key out reads back as the same zero.
  if (d.CapturedAt != 0) j["capturedAt"] = floatValue(d.CapturedAt);
  return j;
}

Json StatusToJSON(const Status& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["port"] = s.Port;
  base::SetIfNotEmpty(j, "lanIPv4", s.LANIPv4);
  j["globalIPv6s"] = base::ArrayOf(s.GlobalIPv6s);
  base::SetIfNotEmpty(j, "externalIPv4", s.ExternalIPv4);
  j["hosts"] = base::ArrayOf(s.Hosts);
  base::SetIfNotEmpty(j, "relayVersion", s.RelayVersion);
  if (s.Capabilities != 0) j["capabilities"] = s.Capabilities;
  if (s.Health) j["health"] = HealthDigestToJSON(*s.Health);
  return j;
}

std::string EncodeStatusJSON(const Status& s) { return base::DumpJSON(StatusToJSON(s)); }

base::Result<HealthDigest> HealthDigestFromJSON(const Json& v) {
  if (!v.is_object()) return base::Err("json: health digest is not an object");
  HealthDigest d;
  Reader r(v);
  r.integer("v", d.Version);
  r.str("plat", d.Platform);
  r.str("ver", d.AppVersion);
  r.integer("upSec", d.UptimeSec);
  r.integer("v6Count", d.IPv6Count);
  r.str("v6Prefix", d.IPv6Prefix);
  r.str("nat", d.NAT);
  r.boolean("doubleNAT", d.DoubleNAT);
  r.str("wanKind", d.WANKind);
  r.boolean("upnpV4", d.UPnPV4);
  r.boolean("upnpV6", d.UPnPV6);
  r.str("lanSubnet", d.LANSubnet);
  r.str("routerBrand", d.RouterBrand);
  r.str("routerModel", d.RouterModel);
  r.optBoolean("fwOk", d.FirewallOK);
  r.boolean("tunActive", d.TUNActive);
  r.optInteger("clockDriftSec", d.ClockDriftSec);
  r.str("sigState", d.SignalingState);
  r.integer("knocksRecv", d.KnocksReceived);
  r.integer("knocksDroppedClock", d.KnocksDroppedClock);
  r.integer("punchesSent", d.PunchesSent);
  r.integer("ps5Count", d.PS5Count);
  r.strings("ps5States", d.PS5States);
  r.number("capturedAt", d.CapturedAt);
  // One check covers all the fields above, so any wrong type rejects the whole digest.
  if (r.error()) return base::Err(*r.error());
  return d;
}

base::Result<Status> StatusFromJSON(const Json& v) {
  if (!v.is_object()) return base::Err("json: status is not an object");
  Status s;
  Reader r(v);
  r.str("name", s.Name);
  int64_t port = 0;
  // Read into a wide integer and checked before narrowing: 70000 is an error here, where a plain
  // cast to uint16_t would give port 4464.
  r.integer("port", port, 0, 65535);
  s.Port = static_cast<uint16_t>(port);
  r.str("lanIPv4", s.LANIPv4);
  r.strings("globalIPv6s", s.GlobalIPv6s);
  r.str("externalIPv4", s.ExternalIPv4);
  r.objects("hosts", s.Hosts);
  r.str("relayVersion", s.RelayVersion);
  int64_t caps = 0;
  r.integer("capabilities", caps, 0, 65535);
  s.Capabilities = static_cast<uint16_t>(caps);
  if (r.error()) return base::Err(*r.error());
  // The digest is optional, but one that is present and malformed fails the whole status; the
  // prefix shows that the bad field lies inside it.
  if (const Json* h = r.find("health")) {
    auto d = HealthDigestFromJSON(*h);
    if (!d) return base::Err(base::Wrapf(d.error(), "health: "));
    s.Health = std::move(*d);
  }
  return s;
}

base::Result<Status> ParseStatusJSON(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return base::Err(v.error());
  return StatusFromJSON(*v);
}

}  // namespace tessaro::protocol
