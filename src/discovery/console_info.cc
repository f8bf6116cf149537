/*
 * Converts console records and lists of them to JSON and back. Encoding cannot report an error;
 * decoding checks the type of each known key and passes the first mismatch up as an error, from
 * field to record to list.
 */
#include "discovery/console_info.h"

#include <limits>

namespace tessaro::discovery {

namespace {

// A present key must hold the right type; null counts as absent, as it does
// for the phone's decoder.
base::Status readString(const base::Json& obj, const char* key, std::string& out) {
  const base::Json* v = base::FindKey(obj, key);
  // Leaves `out` as it was, so an absent key keeps the field's default.
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Err(base::Errorf("console info: {} is not a string", key));
  out = v->get<std::string>();
  return base::Ok();
}

}  // namespace

base::Json ConsoleInfoToJSON(const ConsoleInfo& c) {
  base::Json j = base::Json::object();
  j["hostID"] = c.HostID;
  j["name"] = c.Name;
  j["ip"] = c.IP;
  j["kind"] = c.Kind;
  j["state"] = c.State;
  base::SetIfNotEmpty(j, "runningAppName", c.RunningAppName);
  base::SetIfNonZero(j, "roundTripMs", c.RoundTripMs);
  return j;
}

base::Json ConsoleListToJSON(const std::vector<ConsoleInfo>& list) {
  return base::ArrayOf(list, ConsoleInfoToJSON);
}

base::Result<ConsoleInfo> ConsoleInfoFromJSON(const base::Json& value) {
  if (!value.is_object()) return base::Err("console info: not an object");
  ConsoleInfo c;
  // Pairs each key with a pointer to its field in `c`, so one loop fills all the text fields and
  // stops at the first wrong type.
  for (auto [key, field] : {std::pair{"hostID", &c.HostID}, std::pair{"name", &c.Name},
                            std::pair{"ip", &c.IP}, std::pair{"kind", &c.Kind}, std::pair{"state", &c.State},
                            std::pair{"runningAppName", &c.RunningAppName}}) {
    if (auto st = readString(value, key, *field); !st) return base::Err(st.error());
  }
  if (const base::Json* rtt = base::FindKey(value, "roundTripMs"); rtt && !rtt->is_null()) {
    // Unsigned values are held apart from signed ones and may exceed int64_t: 9223372036854775807
    // passes, 9223372036854775808 is refused instead of turning negative in the cast below.
    bool fits =
        rtt->is_number_integer() &&
        (rtt->is_number_unsigned() ? rtt->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                                   : true);
    if (!fits) return base::Err("console info: roundTripMs is not an integer");
    c.RoundTripMs = rtt->get<int64_t>();
  }
  return c;
}

base::Result<std::vector<ConsoleInfo>> ConsoleListFromJSON(const base::Json& value) {
  std::vector<ConsoleInfo> out;
  // A null list decodes as an empty one, not as an error.
  if (value.is_null()) return out;
  if (!value.is_array()) return base::Err("console list: not an array");
  for (const auto& item : value) {
    auto c = ConsoleInfoFromJSON(item);
    // One bad item fails the whole list; the items decoded before it are dropped.
    if (!c) return base::Err(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace tessaro::discovery
