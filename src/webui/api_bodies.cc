/*
 * Turns JSON request bodies into typed structs for the console's handlers. Each decoder parses the
 * body into an object, reads the fields it knows over the struct's defaults, and returns either
 * the filled struct or the first error. A missing or null field keeps its default, except for the
 * required "enabled"; unknown keys are ignored, and a value of the wrong type fails the whole
 * body. Only types and the 64-bit integer range are checked here, so port ranges and the meaning
 * of ids and addresses are left to the callers.
 */
#include "webui/api_bodies.h"

#include "base/json.h"

namespace tessaro::webui {

namespace {

// The body as an object; an empty body is an error, as for any JSON reader.
base::Result<base::Json> parseObject(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return base::Err(parsed.error());
  // A body that is just null counts as an object without fields, so it behaves like {}.
  if (parsed->is_null()) return base::Json::object();
  if (!parsed->is_object()) return base::Err("json: request body is not an object");
  return std::move(*parsed);
}

// Folds "missing" and "null" into one nullptr result, which the getters treat as "keep the
// default". The pointer refers into obj and is valid only while obj lives unchanged.
const base::Json* field(const base::Json& obj, std::string_view key) {
  const base::Json* v = base::FindKey(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// Values are not converted: 1 and "true" are both refused. On an absent field or an error, out
// keeps its old value.
base::Status getBool(const base::Json& obj, std::string_view key, bool& out) {
  const base::Json* v = field(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_boolean()) return base::Err(base::Errorf("json: field {} must be a boolean", key));
  out = v->get<bool>();
  return base::Ok();
}

base::Status getString(const base::Json& obj, std::string_view key, std::string& out) {
  const base::Json* v = field(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return base::Err(base::Errorf("json: field {} must be a string", key));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status intValue(const base::Json& v, std::string_view key, int64_t& out) {
  if (v.is_number_integer()) {
    // A value above INT64_MAX, such as 9223372036854775808, would turn negative in the conversion
    // below, so it is refused. A number written as 80.0 is a floating-point value and fails as
    // "must be an integer".
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return base::Err(base::Errorf("json: field {} is out of range", key));
    }
    out = v.get<int64_t>();
    return base::Ok();
  }
  return base::Err(base::Errorf("json: field {} must be an integer", key));
}

base::Status getInt(const base::Json& obj, std::string_view key, int64_t& out) {
  const base::Json* v = field(obj, key);
  if (v == nullptr) return base::Ok();
  return intValue(*v, key, out);
}

base::Status getIntList(const base::Json& obj, std::string_view key, std::vector<int64_t>& out) {
  const base::Json* v = field(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return base::Err(base::Errorf("json: field {} must be a list of integers", key));
  // A list that is present replaces the default instead of adding to it, so [] yields an empty
  // list.
  out.clear();
  for (const auto& item : *v) {
    int64_t n = 0;
    // A null entry becomes 0 and keeps its position. For ports, servicePorts later refuses that 0.
    if (!item.is_null()) {
      auto st = intValue(item, key, n);
      if (!st) return st;
    }
    out.push_back(n);
  }
  return base::Ok();
}

base::Status getStringList(const base::Json& obj, std::string_view key, std::vector<std::string>& out) {
  const base::Json* v = field(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return base::Err(base::Errorf("json: field {} must be a list of strings", key));
  out.clear();
  for (const auto& item : *v) {
    // A null entry becomes an empty string, in line with the 0 of the integer lists.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return base::Err(base::Errorf("json: field {} must be a list of strings", key));
    out.push_back(item.get<std::string>());
  }
  return base::Ok();
}

// Runs the field reads in order and keeps the first failure.
class fieldReader {
 public:
  void operator()(base::Status st) {
    // Only the first failure is stored. The reads are evaluated as arguments, so later ones still
    // run after a failure, but their errors are dropped.
    if (st_ && !st) st_ = std::move(st);
  }
  const base::Status& status() const { return st_; }

 private:
  base::Status st_;
};

}  // namespace

base::Result<enabledBody> decodeEnabledBody(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return base::Err(obj.error());
  enabledBody b;
  // A switch without its new position must not count as "off".
  if (field(*obj, "enabled") == nullptr) return base::Err("json: field enabled is missing");
  // Presence is settled above, so the read below can fail only on a value that is not a boolean.
  fieldReader r;
  r(getBool(*obj, "enabled", b.enabled));
  if (!r.status()) return base::Err(r.status().error());
  return b;
}

base::Result<configBody> decodeConfigBody(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return base::Err(obj.error());
  configBody b;
  fieldReader r;
  r(getString(*obj, "name", b.name));
  // Any 64-bit value is accepted at this point; handleConfig gives 0 its meaning and checks the
  // range.
  r(getInt(*obj, "port", b.port));
  r(getString(*obj, "customHost", b.customHost));
  r(getString(*obj, "signalURL", b.signalURL));
  if (!r.status()) return base::Err(r.status().error());
  return b;
}

base::Result<servicesBody> decodeServicesBody(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return base::Err(obj.error());
  servicesBody b;
  fieldReader r;
  r(getStringList(*obj, "servicePresets", b.servicePresets));
  r(getIntList(*obj, "extraTCPPorts", b.extraTCPPorts));
  r(getIntList(*obj, "extraUDPPorts", b.extraUDPPorts));
  // The text and the list of a protocol are both carried over, even when both are filled;
  // servicePorts decides between them.
  r(getString(*obj, "extraTCPText", b.extraTCPText));
  r(getString(*obj, "extraUDPText", b.extraUDPText));
  r(getInt(*obj, "maxConcurrentSessions", b.maxConcurrentSessions));
  if (!r.status()) return base::Err(r.status().error());
  return b;
}

base::Result<profile::WOLDevice> decodeWOLDeviceBody(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return base::Err(obj.error());
  // Fields left out keep the defaults of a fresh device, so a body without "mac" is no error here
  // and is judged by AddWOLDevice.
  profile::WOLDevice d;
  fieldReader r;
  r(getString(*obj, "id", d.ID));
  r(getString(*obj, "name", d.Name));
  r(getString(*obj, "mac", d.MAC));
  r(getString(*obj, "ip", d.IP));
  r(getString(*obj, "broadcastIP", d.BroadcastIP));
  if (!r.status()) return base::Err(r.status().error());
  return d;
}

base::Result<idBody> decodeIDBody(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return base::Err(obj.error());
  idBody b;
  fieldReader r;
  // A missing id passes with its default, and RemoveWOLDevice has to decide what that means.
  r(getString(*obj, "id", b.id));
  if (!r.status()) return base::Err(r.status().error());
  return b;
}

base::Result<wakeBody> decodeWakeBody(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return base::Err(obj.error());
  wakeBody b;
  fieldReader r;
  // Neither "id" nor "mac" is required by itself; handleWOLWake picks the one to use.
  r(getString(*obj, "id", b.id));
  r(getString(*obj, "mac", b.mac));
  r(getString(*obj, "ip", b.ip));
  r(getString(*obj, "broadcastIP", b.broadcastIP));
  if (!r.status()) return base::Err(r.status().error());
  return b;
}

}  // namespace tessaro::webui
