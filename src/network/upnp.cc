#include "network/upnp.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "network/http_client.h"
#include "network/port_mappings.h"
#include "network/router_facts.h"
#include "network/socket_sys.h"
#include "network/udp.h"

namespace tessaro::network {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kSSDPPort = 1900;
constexpr const char* kSSDPGroup = "239.255.255.250";
constexpr const char* kSSDPSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "\r\n";
constexpr auto kSSDPWait = 2s;
constexpr size_t kSSDPBuffer = 4096;
constexpr auto kHTTPLimit = 4s;
constexpr size_t kHTTPBodyCap = 256 * 1024;
constexpr int kHTTPOK = 200;
constexpr int kPermanentLease = 0;
// IGD:2 has no permanent leases; a week is its longest.
constexpr int kIGD2LongestLease = 604800;
constexpr int kFaultConflict = 718;
// Other external ports tried when the relay port is taken: port + 16, + 32, ...
constexpr int kAlternativePorts = 3;
constexpr int kAlternativePortStride = 16;
// After the first answer, how long the search still waits for other gateways.
constexpr auto kSSDPMoreAnswers = 300ms;
// Gateways whose descriptions a round reads at most; a home has one or two.
constexpr size_t kMaxLocations = 4;
// The whole round, from the search to the last pinhole, ends by then, so a
// device that accepts connections and never answers cannot hold up the
// refresh (and NAT-PMP and PCP, tried after it).
constexpr auto kRoundLimit = 12s;
// Code points kept of a problem line for the log (it may quote URLs the
// router sent).
constexpr size_t kProblemRunes = 300;
constexpr int kFaultOnlyPermanentLeases = 725;
constexpr const char* kSSDPGroup6 = "ff02::c";
constexpr auto kSSDPWait6 = 1s;
constexpr const char* kSSDPSearch6 =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: [FF02::C]:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "\r\n";
constexpr const char* kUDP = "UDP";
// Port mappings name the protocol, while AddPinhole takes its IP number, which is 17 for UDP.
constexpr const char* kProtocolUDPNumber = "17";

bool hasControlChars(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
  // 0x20 and make UTF-8 text fail.
  return std::any_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

// Resolves `ref` against `base` (both as a browser would); nullopt when
// either does not parse.
std::optional<std::string> resolveURL(std::string_view base, std::string_view ref) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  // Setting a second URL on a handle that already holds one resolves it as a link: a base path
  // /desc/root.xml with ctl/ip gives /desc/ctl/ip on the same host. An absolute ref replaces the
  // base.
  if (curl_url_set(u, CURLUPART_URL, std::string(base).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, std::string(ref).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

std::optional<uint32_t> ipv4Word(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  auto v4 = ip->To4();
  if (!v4) return std::nullopt;
  // First octet in the top byte, so that masks and the +1 and -1 steps of address arithmetic work
  // on the number; ipv4Text is the inverse.
  return (uint32_t((*v4)[0]) << 24) | (uint32_t((*v4)[1]) << 16) | (uint32_t((*v4)[2]) << 8) | (*v4)[3];
}

std::string ipv4Text(uint32_t w) {
  return fmt::format("{}.{}.{}.{}", w >> 24, (w >> 16) & 255, (w >> 8) & 255, w & 255);
}

bool isConnected(std::string_view status) {
  return base::EqualFoldASCII(base::TrimSpace(status), "Connected");
}

std::vector<std::string> linesOf(std::string_view text) {
  // Some devices end their lines with a bare line feed.
  std::vector<std::string> out;
  for (auto& line : base::Split(text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

std::vector<std::string> gatewayCandidates(const LANInfo& lan) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  auto ip = ipv4Word(lan.IP), mask = ipv4Word(lan.Netmask);
  if (ip && mask) {
    uint32_t network = *ip & *mask;
    add(ipv4Text(network | 1));
    add(ipv4Text((~*mask | network) - 1));
  }
  if (!lan.SubnetPrefix24.empty()) {
    add(lan.SubnetPrefix24 + ".1");
    add(lan.SubnetPrefix24 + ".254");
  }
  // Goes in last and without condition, so the list is never empty even when the LAN details are
  // unknown.
  add(kSSDPGroup);
  return out;
}

std::string extractSSDPHeaderLocation(std::string_view response) {
  for (const auto& line : linesOf(response)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!base::EqualFoldASCII(base::TrimSpace(std::string_view(line).substr(0, colon)), "location")) continue;
    std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    auto host = URLHostname(value);
    if (host && !host->empty() && host->find(':') == std::string::npos) return value;
  }
  return "";
}

namespace {

// The location of an answer to the IPv6 search: only IPv6 literal hosts,
// link-local ones given the interface as zone.
std::string extractSSDPHeaderLocation6(std::string_view response, const std::string& zone) {
  for (const auto& line : linesOf(response)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!base::EqualFoldASCII(base::TrimSpace(std::string_view(line).substr(0, colon)), "location")) continue;
    std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    auto host = URLHostname(value);
    if (!host || host->find(':') == std::string::npos) return "";
    auto ip = ParseIP(host->substr(0, host->find('%')));
    if (!ip || ip->Is4()) return "";
    if (base::HasPrefix(base::ToLowerASCII(*host), "fe80:") && host->find('%') == std::string::npos &&
        !zone.empty()) {
      auto bracket = value.find(']');
      if (bracket == std::string::npos) return "";
      value.insert(bracket, "%25" + zone);
    }
    return value;
  }
  return "";
}

// Collects the locations of the answers to a search: until the wait ends, or
// a short while after the first accepted answer, as all gateways of a LAN
// answer the same search at about the same time. Only answers the scope
// takes count (for IPv4, those of a gateway; for IPv6, of a host on the
// LAN), only locations on the LAN, and at most kMaxLocations of them, so
// that no other host can stall the round or plant a description. A
// description served by the answering device itself comes first: an
// answer's source can be forged, the host a description comes from cannot.
std::vector<std::string> collectLocations(const base::Context& ctx, const UDPSocket& sock,
                                          base::Duration wait, bool acceptIPv6Literal,
                                          const std::string& zone, const RouterScope& scope) {
  std::vector<std::string> own, others;
  auto deadline = base::Clock::now() + wait;
  std::vector<uint8_t> buf(kSSDPBuffer);
  while (own.size() < kMaxLocations) {
    auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) break;
    auto d = sock.RecvFrom(ctx, buf, left);
    if (!d) break;
    bool fromGateway =
        acceptIPv6Literal ? scope.AcceptsHost(d->from.ip.String()) : scope.AcceptsAnswerFrom(d->from.ip);
    if (!fromGateway) continue;
    std::string answer = base::AsString({buf.data(), d->size});
    std::string location =
        acceptIPv6Literal ? extractSSDPHeaderLocation6(answer, zone) : extractSSDPHeaderLocation(answer);
    if (location.empty() || !scope.AcceptsURL(location)) continue;
    auto host = URLHostname(location);
    auto hostIP = host ? ParseIP(host->substr(0, host->find('%'))) : std::nullopt;
    auto& list = hostIP && *hostIP == d->from.ip ? own : others;
    if (list.size() == kMaxLocations || std::find(list.begin(), list.end(), location) != list.end()) continue;
    if (own.empty() && others.empty()) deadline = std::min(deadline, base::Clock::now() + kSSDPMoreAnswers);
    list.push_back(std::move(location));
  }
  for (auto& l : others) {
    if (own.size() == kMaxLocations) break;
    own.push_back(std::move(l));
  }
  return own;
}

}  // namespace

std::vector<std::string> findIGDLocationsOnPort(const base::Context& ctx, const std::string& lanIPv4,
                                                const std::string& ifaceName,
                                                const std::vector<std::string>& candidates, uint16_t port,
                                                const RouterScope& scope) {
  std::string bind = lanIPv4.empty() ? ":0" : JoinHostPort(lanIPv4, 0);
  auto sock = ListenUDP4(ctx, bind);
  if (!sock) return {};
  if (!ifaceName.empty()) {
    // Multicast leaves through the LAN interface even when the default
    // route points elsewhere.
    if (unsigned index = sys::InterfaceIndex(ifaceName); index > 0)
      sys::SetMulticastInterface4(sock->Fd(), index);
  }
  base::ByteView search = base::AsBytes(kSSDPSearch);
  for (const auto& c : candidates) {
    auto ip = ParseIP(c);
    if (!ip || !ip->Is4()) continue;
    (void)sock->SendTo(search, UDPAddr{*ip, port, 0});
  }
  return collectLocations(ctx, *sock, kSSDPWait, false, "", scope);
}

std::vector<std::string> findIGDLocations(const base::Context& ctx, const std::string& lanIPv4,
                                          const std::string& ifaceName,
                                          const std::vector<std::string>& candidates,
                                          const RouterScope& scope) {
  return findIGDLocationsOnPort(ctx, lanIPv4, ifaceName, candidates, kSSDPPort, scope);
}

std::string findIGDLocation(const base::Context& ctx, const std::string& lanIPv4,
                            const std::string& ifaceName, const std::vector<std::string>& candidates) {
  auto all = findIGDLocations(ctx, lanIPv4, ifaceName, candidates);
  return all.empty() ? "" : all.front();
}

std::vector<std::string> findIGDLocations6OnPort(const base::Context& ctx, const std::string& ifaceName,
                                                 const std::string& group, uint16_t port,
                                                 const RouterScope& scope) {
  unsigned index = ifaceName.empty() ? 0 : sys::InterfaceIndex(ifaceName);
  auto sock = ListenUDP6Only(ctx, "[::]:0");
  if (!sock) return {};
  if (index > 0) sys::SetMulticastInterface6(sock->Fd(), index);
  auto ip = ParseIP(group);
  if (!ip || ip->Is4()) return {};
  (void)sock->SendTo(base::AsBytes(kSSDPSearch6), UDPAddr{*ip, port, index});
  return collectLocations(ctx, *sock, kSSDPWait6, true, ifaceName, scope);
}

std::string tagValue(std::string_view name, std::string_view text) {
  // Matches the bare tag, so an element with attributes or a namespace prefix is not found. A
  // missing element and an empty one both give an empty string.
  std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  auto start = text.find(open);
  if (start == std::string_view::npos) return "";
  start += open.size();
  auto end = text.find(close, start);
  if (end == std::string_view::npos) return "";
  return std::string(base::TrimSpace(text.substr(start, end - start)));
}

bool hasFault(std::string_view response) {
  // A text search rather than XML parsing, so the namespace prefix before Fault does not matter.
  return base::Contains(response, "Fault") || base::Contains(response, "UPnPError");
}

std::optional<int> faultCode(std::string_view response) {
  if (!hasFault(response)) return std::nullopt;
  auto n = base::ParseInt64(tagValue("errorCode", response));
  // Keeps three cases apart: nullopt is no fault, -1 a fault without a usable number, anything
  // else the router's code. addPortMapping relies on -1 to avoid guessing.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return -1;
  return int(*n);
}

std::vector<upnpService> parseServices(std::string_view description, std::string_view descriptionURL) {
  std::string base(descriptionURL);
  std::string urlBase = tagValue("URLBase", description);
  if (!urlBase.empty() && URLHostname(urlBase)) base = urlBase;
  std::vector<upnpService> out;
  auto pieces = base::Split(description, "<service>");
  for (size_t i = 1; i < pieces.size(); i++) {
    std::string type = tagValue("serviceType", pieces[i]);
    std::string control = tagValue("controlURL", pieces[i]);
    if (type.empty() || control.empty()) continue;
    auto resolved = resolveURL(base, control);
    if (!resolved) continue;
    out.push_back({type, *resolved});
  }
  return out;
}

std::vector<upnpService> connectionServices(const std::vector<upnpService>& services) {
  std::vector<upnpService> out;
  // The outer loop puts WANIPConnection services ahead of WANPPPConnection ones; within a kind the
  // order of the description holds. setupFromLocation settles ties by this order.
  for (const char* kind : {"WANIPConnection", "WANPPPConnection"}) {
    for (const auto& s : services) {
      if (base::Contains(s.ServiceType, kind)) out.push_back(s);
    }
  }
  return out;
}

base::Result<std::string> httpRequest(const base::Context& ctx, const std::string& method,
                                      const std::string& url, const std::string& body,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const std::string& localAddress) {
  static const auto transport = NewPlainHTTPTransport();
  // The client's limit covers connecting, sending and reading; the caller's
  // context can only shorten it.
  HTTPClient client(transport, kHTTPLimit);
  HTTPRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.maxBody = kHTTPBodyCap;
  req.localAddress = localAddress;
  for (const auto& [k, v] : headers) req.headers.push_back({k, v});
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Err(resp.error());
  // Faults come with status 500 and are read like any other answer; any
  // other status than 200 is an error page, never a success.
  if (resp->status == kHTTPOK || hasFault(resp->body)) return std::move(resp->body);
  // The status alone, as the cause, is what the log may show of it.
  return base::Err(base::Error::Wrap(fmt::format("{} {}: HTTP {}", method, url, resp->status),
                                     base::Errorf("HTTP {}", resp->status)));
}

std::string soapEnvelope(std::string_view serviceType, std::string_view action, const soapArgs& args) {
  std::string inner;
  for (const auto& [name, value] : args)
    inner += fmt::format("<{0}>{1}</{0}>", name, base::EscapeMarkup(value));
  return fmt::format(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>\r\n",
      action, base::EscapeMarkup(serviceType), inner);
}

base::Result<std::string> soapCall(const base::Context& ctx, const std::string& serviceType,
                                   const std::string& controlURL, const std::string& action,
                                   const soapArgs& args, const std::string& localAddress) {
  // The service type comes from the router's description and ends up in a
  // request header; line breaks there would forge headers.
  if (hasControlChars(serviceType) || hasControlChars(action)) {
    return base::Err(
        base::Errorf("soap {}: service type {} is not a header value", action, base::Quote(serviceType)));
  }
  return httpRequest(ctx, "POST", controlURL, soapEnvelope(serviceType, action, args),
                     {{"Content-Type", "text/xml; charset=\"utf-8\""},
                      {"SOAPAction", fmt::format("\"{}#{}\"", serviceType, action)}},
                     localAddress);
}

namespace {

// A failed call in the program's own words: library texts stay out of the
// log's lines.
std::string failureWords(const base::Error& err) {
  auto failure = ClassifyRequestFailure(err);
  if (failure != RequestFailure::Other) return RequestFailureWords(failure);
  if (err.Cause() != nullptr) return err.Cause()->Message();
  return "路由器的回答无法使用";
}

// The outcome of one call: a transport or HTTP error, a fault, or an answer.
struct callOutcome {
  bool ok = false;
  std::optional<int> fault;  // set for a SOAP fault
  std::string body;
  std::string error;  // set for a transport or HTTP error
};

callOutcome call(const base::Context& ctx, const upnpService& svc, const std::string& action,
                 const soapArgs& args, const std::string& localAddress = "") {
  callOutcome out;
  auto r = soapCall(ctx, svc.ServiceType, svc.ControlURL, action, args, localAddress);
  if (!r) {
    out.error = failureWords(r.error());
    return out;
  }
  out.fault = faultCode(*r);
  out.ok = !out.fault;
  out.body = std::move(*r);
  return out;
}

std::string problemOf(const std::string& action, const callOutcome& o) {
  // Meant for outcomes that are not ok. An error means no usable reply came; otherwise the router
  // refused, and the fault number is shown.
  if (!o.error.empty()) return fmt::format("UPnP {} 失败：{}", action, o.error);
  return fmt::format("UPnP {} 被路由器拒绝（错误码 {}）", action, o.fault.value_or(-1));
}

soapArgs mappingArgs(int external, int internal, const std::string& client, int lease) {
  return soapArgs{{"NewRemoteHost", ""},
                  {"NewExternalPort", std::to_string(external)},
                  {"NewProtocol", kUDP},
                  {"NewInternalPort", std::to_string(internal)},
                  {"NewInternalClient", client},
                  {"NewEnabled", "1"},
                  {"NewPortMappingDescription", std::string(kUPnPMappingDescription)},
                  {"NewLeaseDuration", std::to_string(lease)}};
}

soapArgs entryArgs(int external) {
  // These three values identify a mapping, so lookup and deletion share them; the empty remote
  // host has to equal the one given when it was added.
  return soapArgs{
      {"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external)}, {"NewProtocol", kUDP}};
}

// AddAnyPortMapping exists from version 2 of WANIPConnection on; the version is the last part of
// the type.
bool isIGD2(const upnpService& svc) { return base::HasSuffix(svc.ServiceType, ":2"); }

}  // namespace

std::optional<UPnPMapping> addPortMapping(const base::Context& ctx, const upnpService& svc, int port,
                                          const std::string& lanIPv4, std::vector<std::string>& problems) {
  UPnPMapping m{svc.ServiceType, svc.ControlURL, port, port, lanIPv4, kUPnPLeaseSeconds};
  auto add = [&](int external) {
    return call(ctx, svc, "AddPortMapping", mappingArgs(external, port, lanIPv4, m.LeaseSeconds));
  };
  auto r = add(port);
  if (!r.ok && r.fault == kFaultOnlyPermanentLeases) {
    // Only a router that says it supports nothing else gets a permanent
    // lease: it outlives the relay when the relay cannot remove it.
    m.LeaseSeconds = kPermanentLease;
    r = add(port);
  }
  if (r.ok) return m;
  if (!r.fault || *r.fault != kFaultConflict) {
    problems.push_back(problemOf("AddPortMapping", r));
    return std::nullopt;
  }
  // The port is taken. Only an entry of this very host, port and
  // description is the relay's own and may be replaced.
  auto entry = call(ctx, svc, "GetSpecificPortMappingEntry", entryArgs(port));
  bool own = entry.ok && tagValue("NewPortMappingDescription", entry.body) == kUPnPMappingDescription &&
             tagValue("NewInternalClient", entry.body) == lanIPv4 &&
             tagValue("NewInternalPort", entry.body) == std::to_string(port);
  if (own) {
    (void)call(ctx, svc, "DeletePortMapping", entryArgs(port));
    r = add(port);
    if (r.ok) return m;
    problems.push_back(problemOf("AddPortMapping", r));
    return std::nullopt;
  }
  problems.push_back(fmt::format("UPnP 端口 {} 已被局域网内其他设备或程序占用，改用其他外部端口", port));
  if (isIGD2(svc)) {
    int lease = m.LeaseSeconds == kPermanentLease ? kIGD2LongestLease : m.LeaseSeconds;
    auto any = call(ctx, svc, "AddAnyPortMapping", mappingArgs(port, port, lanIPv4, lease));
    auto reserved = base::ParseInt64(tagValue("NewReservedPort", any.body));
    if (any.ok && reserved && *reserved > 0 && *reserved <= 65535) {
      m.ExternalPort = int(*reserved);
      m.LeaseSeconds = lease;
      return m;
    }
    if (!any.ok) problems.push_back(problemOf("AddAnyPortMapping", any));
  }
  for (int step = 1; step <= kAlternativePorts; step++) {
    int external = port + step * kAlternativePortStride;
    if (external > 65535) external = external - 65535 + 1023;
    r = add(external);
    if (r.ok) {
      m.ExternalPort = external;
      return m;
    }
    if (!r.fault || *r.fault != kFaultConflict) break;
  }
  problems.push_back(problemOf("AddPortMapping", r));
  return std::nullopt;
}

namespace {

struct gatewayAnswer {
  UPnPResult result;
  bool served = false;  // a connection service answered
};

std::optional<upnpService> firewallService(const std::vector<upnpService>& services) {
  for (const auto& s : services) {
    if (base::Contains(s.ServiceType, "WANIPv6FirewallControl")) return s;
  }
  return std::nullopt;
}

bool hostIsIPv6(const std::string& url) {
  auto host = URLHostname(url);
  if (!host) return false;
  auto ip = ParseIP(host->substr(0, host->find('%')));
  return ip && !ip->Is4();
}

// The firewall service as reached over IPv6: the one of the description
// that the gateway announces to an IPv6 search on the LAN interface.
std::optional<upnpService> firewallOverIPv6(const base::Context& ctx, const std::string& ifaceName,
                                            const RouterScope& scope) {
  for (const auto& location : findIGDLocations6OnPort(ctx, ifaceName, kSSDPGroup6, kSSDPPort, scope)) {
    auto desc = httpRequest(ctx, "GET", location, "", {});
    if (!desc) continue;
    if (auto s = firewallService(parseServices(*desc, location));
        s && hostIsIPv6(s->ControlURL) && scope.AcceptsURL(s->ControlURL))
      return s;
  }
  return std::nullopt;
}

// search6: whether an IPv6 search may look for the firewall service over
// IPv6 (it multicasts on the LAN interface, so only the real setup does).
gatewayAnswer setupFromLocation(const base::Context& ctx, const std::string& location, const LANInfo& lan,
                                const std::vector<std::string>& ipv6s, int relayPort, bool search6,
                                const RouterScope& scope) {
  gatewayAnswer out;
  UPnPResult& result = out.result;
  if (!scope.AcceptsURL(location)) {
    result.Problems.push_back(fmt::format("UPnP 设备描述不在局域网内，已忽略：{}", location));
    return out;
  }
  auto desc = httpRequest(ctx, "GET", location, "", {});
  if (!desc || desc->empty()) {
    result.Problems.push_back(
        fmt::format("UPnP 设备描述读取失败：{}", desc ? std::string("空内容") : failureWords(desc.error())));
    return out;
  }
  result.FriendlyName = base::CleanText(tagValue("friendlyName", *desc), kRouterTextRunes);
  auto services = parseServices(*desc, location);
  // A control URL elsewhere than on the LAN would send the relay's requests
  // (and its LAN address) to any host the description names.
  auto offLAN = std::remove_if(services.begin(), services.end(),
                               [&](const upnpService& svc) { return !scope.AcceptsURL(svc.ControlURL); });
  if (offLAN != services.end()) {
    result.Problems.push_back(fmt::format("UPnP 控制地址不在局域网内，已忽略：{}", offLAN->ControlURL));
    services.erase(offLAN, services.end());
  }
  auto conns = connectionServices(services);
  std::optional<upnpService> conn;
  if (conns.size() == 1) {
    conn = conns.front();
  } else if (conns.size() > 1) {
    // A DSL router may list an idle WANIPConnection beside the live
    // WANPPPConnection: the connected one is used; one that does not say is
    // preferred to one that says it is down.
    std::optional<upnpService> unknown, down;
    for (const auto& c : conns) {
      auto st = call(ctx, c, "GetStatusInfo", {});
      if (st.ok && isConnected(tagValue("NewConnectionStatus", st.body))) {
        conn = c;
        break;
      }
      auto& slot = st.ok && !tagValue("NewConnectionStatus", st.body).empty() ? down : unknown;
      if (!slot) slot = c;
    }
    if (!conn) conn = unknown ? unknown : down;
  }
  if (conn) {
    auto wan = call(ctx, *conn, "GetExternalIPAddress", {});
    if (wan.ok) {
      if (auto wanIP = UsableExternalIPv4(tagValue("NewExternalIPAddress", wan.body))) {
        result.RouterWANIPv4 = *wanIP;
      } else {
        result.RouterWANHidden = true;
      }
      out.served = true;
    } else {
      result.Problems.push_back(problemOf("GetExternalIPAddress", wan));
    }
    result.Mapping = addPortMapping(ctx, *conn, relayPort, lan.IP, result.Problems);
    result.IPv4Mapped = result.Mapping.has_value();
    out.served = out.served || result.IPv4Mapped;
  }
  if (auto fw = firewallService(services); fw && !ipv6s.empty()) {
    std::optional<upnpService> fw6;
    if (hostIsIPv6(fw->ControlURL)) {
      fw6 = fw;
    } else if (search6) {
      fw6 = firewallOverIPv6(ctx, lan.Interface, scope);
    }
    std::string p = std::to_string(relayPort);
    for (const auto& addr : ipv6s) {
      soapArgs args = {{"RemoteHost", ""},
                       {"RemotePort", "0"},
                       {"InternalClient", addr},
                       {"InternalPort", p},
                       {"Protocol", kProtocolUDPNumber},
                       {"LeaseTime", std::to_string(kUPnPLeaseSeconds)}};
      // Gateways open a pinhole only for the client asking for itself.
      const upnpService& via = fw6 ? *fw6 : *fw;
      auto r = call(ctx, via, "AddPinhole", args, fw6 ? addr : "");
      if (!r.ok && fw6 && !r.fault) r = call(ctx, *fw, "AddPinhole", args);
      if (!r.ok) {
        result.Problems.push_back(problemOf("AddPinhole " + addr, r));
        continue;
      }
      result.IPv6Pinhole = true;
      result.Pinholes.push_back(
          {via.ServiceType, via.ControlURL, addr, tagValue("UniqueID", r.body), kUPnPLeaseSeconds});
    }
  }
  if (!conn) result.Problems.push_back("UPnP 设备描述中没有 WAN 连接服务");
  return out;
}

UPnPResult setupFromLocations(const base::Context& ctx, const std::vector<std::string>& locations,
                              const LANInfo& lan, const std::vector<std::string>& ipv6s, int relayPort,
                              bool search6, const RouterScope& scope);

}  // namespace

UPnPResult setupUPnPFromLocation(const base::Context& ctx, const std::string& location, const LANInfo& lan,
                                 const std::vector<std::string>& ipv6s, int relayPort,
                                 const RouterScope& scope) {
  return setupFromLocation(ctx, location, lan, ipv6s, relayPort, false, scope).result;
}

UPnPResult SetupUPnP(const base::Context& ctx, const LANInfo& lan, const std::vector<std::string>& ipv6s,
                     int relayPort) {
  auto [round, cancel] =
      base::WithTimeout(std::const_pointer_cast<base::Context>(ctx.shared_from_this()), kRoundLimit);
  std::vector<std::string> gateways;
  if (std::string gw = DefaultGatewayIPv4(lan.Interface); !gw.empty()) gateways.push_back(gw);
  RouterScope scope = RouterScopeFor(lan, gateways, ipv6s);
  // The search goes to the gateways themselves besides the usual addresses
  // and the group; only the gateways' answers count.
  std::vector<std::string> candidates = gateways;
  for (auto& c : gatewayCandidates(lan)) {
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end())
      candidates.push_back(std::move(c));
  }
  UPnPResult r =
      setupFromLocations(*round, findIGDLocations(*round, lan.IP, lan.Interface, candidates, scope), lan,
                         ipv6s, relayPort, true, scope);
  cancel();
  for (auto& p : r.Problems) p = base::CleanText(p, kProblemRunes);
  return r;
}

UPnPResult setupUPnPFromLocations(const base::Context& ctx, const std::vector<std::string>& locations,
                                  const LANInfo& lan, const std::vector<std::string>& ipv6s, int relayPort,
                                  const RouterScope& scope) {
  return setupFromLocations(ctx, locations, lan, ipv6s, relayPort, false, scope);
}

namespace {

UPnPResult setupFromLocations(const base::Context& ctx, const std::vector<std::string>& locations,
                              const LANInfo& lan, const std::vector<std::string>& ipv6s, int relayPort,
                              bool search6, const RouterScope& scope) {
  std::optional<UPnPResult> first;
  std::vector<std::string> problems;
  // Several devices may answer the search; the first whose description
  // has a working connection service is the gateway.
  size_t tried = 0;
  for (const auto& location : locations) {
    if (tried++ == kMaxLocations || ctx.IsDone()) break;
    auto a = setupFromLocation(ctx, location, lan, ipv6s, relayPort, search6, scope);
    if (a.served) {
      a.result.Problems.insert(a.result.Problems.begin(), problems.begin(), problems.end());
      return std::move(a.result);
    }
    problems.insert(problems.end(), a.result.Problems.begin(), a.result.Problems.end());
    if (!first) first = std::move(a.result);
  }
  if (!first) return {};
  first->Problems = std::move(problems);
  return std::move(*first);
}

}  // namespace

bool RenewUPnPMapping(const base::Context& ctx, const UPnPMapping& m, std::string* problem) {
  upnpService svc{m.ServiceType, m.ControlURL};
  // Adding the same mapping again restarts its lease. The external port must be the one granted,
  // which can differ from the internal one, or a second mapping would arise.
  auto r = call(ctx, svc, "AddPortMapping",
                mappingArgs(m.ExternalPort, m.InternalPort, m.InternalClient, m.LeaseSeconds));
  if (r.ok) return true;
  if (problem) *problem = problemOf("AddPortMapping", r);
  return false;
}

bool RenewUPnPPinhole(const base::Context& ctx, const UPnPPinhole& h, std::string* problem) {
  upnpService svc{h.ServiceType, h.ControlURL};
  // The router knows the pinhole by its UniqueID. The request again comes from the client's own
  // address when the control URL is IPv6, as for AddPinhole.
  auto r = call(ctx, svc, "UpdatePinhole",
                {{"UniqueID", h.UniqueID}, {"NewLeaseTime", std::to_string(h.LeaseSeconds)}},
                hostIsIPv6(h.ControlURL) ? h.Address : "");
  if (r.ok) return true;
  if (problem) *problem = problemOf("UpdatePinhole", r);
  return false;
}

void RemoveUPnP(const base::Context& ctx, const std::optional<UPnPMapping>& mapping,
                const std::vector<UPnPPinhole>& pinholes) {
  // Failures are ignored and do not keep the remaining entries from being deleted.
  if (mapping) {
    (void)call(ctx, {mapping->ServiceType, mapping->ControlURL}, "DeletePortMapping",
               entryArgs(mapping->ExternalPort));
  }
  for (const auto& h : pinholes) {
    // Without an ID from AddPinhole there is nothing to name in the request; such a pinhole ends
    // with its lease.
    if (h.UniqueID.empty()) continue;
    (void)call(ctx, {h.ServiceType, h.ControlURL}, "DeletePinhole", {{"UniqueID", h.UniqueID}},
               hostIsIPv6(h.ControlURL) ? h.Address : "");
  }
}

}  // namespace tessaro::network
