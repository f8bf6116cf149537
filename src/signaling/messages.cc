/*
 * Converts knocks and host advertisements to and from JSON, and fractional Unix seconds to and
 * from clock instants. Decoding first checks that the body is an object, then pulls the members
 * one after another through a fieldReader, which holds the first error and turns later reads into
 * no-ops. The record is built in a local and moved to the caller's output after the reader's
 * status is checked, so a failed decode leaves that output as it was.
 */
#include "signaling/messages.h"

#include <cmath>

namespace tessaro::signaling {

namespace {

using base::Json;

// The latest instant the nanosecond wall clock can hold is in 2262; knocks
// claiming to come from beyond 2255 are kept there so that age arithmetic
// on them cannot overflow.
constexpr double kMaxUnixSeconds = 9.0e9;

std::string typeWord(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// A createdAt given as text yields "json: KnockPayload.createdAt is a string, not a number".
base::Error wrongType(const char* record, const char* key, const char* want, const Json& v) {
  return base::Errorf("json: {}.{} is a {}, not a {}", record, key, typeWord(v), want);
}

// Reads the members of one record; the first problem wins.
class fieldReader {
 public:
  // Keeps a reference to obj, so the JSON value must outlive the reader.
  fieldReader(const char* record, const Json& obj) : record_(record), obj_(obj) {}

  void text(const char* key, std::string& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(wrongType(record_, key, "string", *v));
    out = v->get<std::string>();
  }
  void number(const char* key, double& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_number()) return fail(wrongType(record_, key, "number", *v));
    out = v->get<double>();
  }
  void endpoints(const char* key, std::vector<profile::Endpoint>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(wrongType(record_, key, "array", *v));
    // Entries collect in a local list, so an error part-way leaves out untouched.
    std::vector<profile::Endpoint> list;
    list.reserve(v->size());
    for (const auto& item : *v) {
      // A null entry becomes a default endpoint instead of being dropped: [null, e] decodes to two
      // entries and e stays at index 1.
      if (item.is_null()) {
        list.emplace_back();
        continue;
      }
      auto e = profile::DecodeEndpoint(item);
      if (!e) return fail(base::Wrapf(e.error(), "{}.{}: ", record_, key));
      list.push_back(std::move(*e));
    }
    out = std::move(list);
  }
  // Gives nullptr for a missing key, for a JSON null and once an error is held. Callers take all
  // three as nothing to read, which leaves the field at its default.
  const Json* find(const char* key) {
    if (err_) return nullptr;
    const Json* v = base::FindKey(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void fail(base::Error e) {
    if (!err_) err_ = std::move(e);
  }
  base::Status status() const {
    if (err_) return base::Err(*err_);
    return base::Ok();
  }

 private:
  const char* record_;
  const Json& obj_;
  std::optional<base::Error> err_;
};

Json endpointsJSON(const std::vector<profile::Endpoint>& list) {
  return base::ArrayOf(list, profile::EndpointJSON);
}

}  // namespace

Json ToJSON(const KnockPayload& k) {
  Json j = Json::object();
  j["knockID"] = k.KnockID;
  j["createdAt"] = k.CreatedAt;
  j["clientEndpoints"] = endpointsJSON(k.ClientEndpoints);
  j["mode"] = k.Mode;
  return j;
}

Json ToJSON(const HostAdvertisement& a) {
  Json j = Json::object();
  j["relayID"] = a.RelayID;
  j["updatedAt"] = a.UpdatedAt;
  j["endpoints"] = endpointsJSON(a.Endpoints);
  base::SetIfNotEmpty(j, "replyToKnockID", a.ReplyToKnockID);
  // An unset digest writes no key, and the reader takes a missing key as an unset digest.
  if (a.Health) j["health"] = protocol::HealthDigestToJSON(*a.Health);
  return j;
}

base::Status FromJSON(const Json& v, KnockPayload& out) {
  if (!v.is_object()) return base::Err(base::Errorf("json: knock body is {}, not an object", typeWord(v)));
  KnockPayload k;
  fieldReader r("KnockPayload", v);
  r.text("knockID", k.KnockID);
  r.number("createdAt", k.CreatedAt);
  r.endpoints("clientEndpoints", k.ClientEndpoints);
  r.text("mode", k.Mode);
  if (auto st = r.status(); !st) return st;
  out = std::move(k);
  return base::Ok();
}

base::Status FromJSON(const Json& v, HostAdvertisement& out) {
  if (!v.is_object()) {
    return base::Err(base::Errorf("json: host advertisement is {}, not an object", typeWord(v)));
  }
  HostAdvertisement a;
  fieldReader r("HostAdvertisement", v);
  r.text("relayID", a.RelayID);
  r.number("updatedAt", a.UpdatedAt);
  r.endpoints("endpoints", a.Endpoints);
  r.text("replyToKnockID", a.ReplyToKnockID);
  // The digest is decoded outside the reader, so its error is handed to r by fail. If an earlier
  // member failed, find returns nullptr and this block is skipped.
  if (const Json* h = r.find("health")) {
    auto d = protocol::HealthDigestFromJSON(*h);
    if (!d) {
      r.fail(base::Wrapf(d.error(), "HostAdvertisement.health: "));
    } else {
      a.Health = std::move(*d);
    }
  }
  if (auto st = r.status(); !st) return st;
  out = std::move(a);
  return base::Ok();
}

std::optional<base::WallTime> UnixSecondsToTime(double seconds) {
  // The negated test also turns NaN away.
  if (!(seconds > 0)) return std::nullopt;
  // Must come before the cast: infinity passes the test above, and converting a double outside the
  // int64_t range is undefined.
  if (seconds > kMaxUnixSeconds) seconds = kMaxUnixSeconds;
  double whole = std::trunc(seconds);
  auto secs = static_cast<int64_t>(whole);
  // The fraction is cut to whole nanoseconds, not rounded: 1.5 gives secs 1 and nanos 500000000,
  // while 1e10 was held at 9e9 and gives nanos 0.
  auto nanos = static_cast<int64_t>((seconds - whole) * 1e9);
  if (nanos >= 1'000'000'000) {
    secs += nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
  }
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// A count near 1.7e18 ns needs more than a double's 53 bits, so results of that size step by about
// a quarter of a microsecond.
double UnixSecondsNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallNow().time_since_epoch()).count();
  return static_cast<double>(ns) / 1e9;
}

}  // namespace tessaro::signaling
