/*
 * Ranks endpoints by kind, prints them, sorts copies of them and converts them to and from JSON.
 * SortEndpoints takes its first sort key from Priority, and DecodeEndpoint reads back the keys
 * that EndpointJSON writes.
 */
#include "profile/endpoint.h"

#include <algorithm>

#include "profile/json_fields.h"

namespace tessaro::profile {

namespace {

constexpr int kUnknownKindPriority = 4;

}  // namespace

int Priority(const Endpoint& e) {
  if (e.Kind == kKindIPv6) return 0;
  if (e.Kind == kKindExternalIPv4) return 1;
  if (e.Kind == kKindCustom) return 2;
  if (e.Kind == kKindLANIPv4) return 3;
  return kUnknownKindPriority;
}

std::string DisplayAddress(const Endpoint& e) {
  // Brackets keep the colons of the address apart from the one before the port: host ::1 and port
  // 80 give [::1]:80.
  if (e.Kind == kKindIPv6) return "[" + e.Host + "]:" + std::to_string(e.Port);
  return e.Host + ":" + std::to_string(e.Port);
}

std::vector<Endpoint> SortEndpoints(const std::vector<Endpoint>& endpoints) {
  std::vector<Endpoint> out = endpoints;
  // Different unknown kinds share rank 4, so two of them with equal host and port tie; the stable
  // sort keeps such ties in input order.
  std::stable_sort(out.begin(), out.end(), [](const Endpoint& a, const Endpoint& b) {
    int pa = Priority(a), pb = Priority(b);
    if (pa != pb) return pa < pb;
    if (a.Host != b.Host) return a.Host < b.Host;
    return a.Port < b.Port;
  });
  return out;
}

base::Json EndpointJSON(const Endpoint& e) {
  base::Json j = base::Json::object();
  j["host"] = e.Host;
  j["port"] = e.Port;
  j["kind"] = e.Kind;
  return j;
}

base::Result<Endpoint> DecodeEndpoint(const base::Json& value) {
  Endpoint e;
  JSONFields fields;
  fields.String("host", e.Host).Uint16("port", e.Port).String("kind", e.Kind);
  if (auto st = fields.Decode(value); !st) return base::Err(st.error());
  return e;
}

}  // namespace tessaro::profile
