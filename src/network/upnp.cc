#include "network/upnp.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/strings.h"
#include "network/http_client.h"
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
constexpr const char* kLease = "3600";
constexpr const char* kPermanentLease = "0";
constexpr int kFaultOnlyPermanentLeases = 725;
constexpr int kFaultConflict = 718;
constexpr const char* kUDP = "UDP";
constexpr const char* kProtocolUDPNumber = "17";

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool hasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

// Resolves `ref` against `base` (both as a browser would); nullopt when
// either does not parse.
std::optional<std::string> resolveURL(std::string_view base, std::string_view ref) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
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

// The host of an absolute URL without port and brackets; nullopt when the
// text is no absolute URL.
std::optional<std::string> urlHostname(std::string_view url) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      std::string host = h;
      curl_free(h);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      out = host;
    } else {
      out = std::string();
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
  return (uint32_t((*v4)[0]) << 24) | (uint32_t((*v4)[1]) << 16) | (uint32_t((*v4)[2]) << 8) | (*v4)[3];
}

std::string ipv4Text(uint32_t w) {
  return fmt::format("{}.{}.{}.{}", w >> 24, (w >> 16) & 255, (w >> 8) & 255, w & 255);
}

const upnpService* firstServiceContaining(const std::vector<upnpService>& services, std::string_view part) {
  for (const auto& s : services) {
    if (base::Contains(s.ServiceType, part)) return &s;
  }
  return nullptr;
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
  add(kSSDPGroup);
  return out;
}

std::string extractSSDPHeaderLocation(std::string_view response) {
  for (const auto& line : base::Split(response, "\r\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!base::EqualFoldASCII(base::TrimSpace(std::string_view(line).substr(0, colon)), "location")) continue;
    std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    auto host = urlHostname(value);
    if (host && !host->empty() && host->find(':') == std::string::npos) return value;
  }
  return "";
}

std::string findIGDLocationOnPort(const base::Context& ctx, const std::string& lanIPv4,
                                  const std::string& ifaceName, const std::vector<std::string>& candidates,
                                  uint16_t port) {
  std::string bind = lanIPv4.empty() ? ":0" : JoinHostPort(lanIPv4, 0);
  auto sock = ListenUDP4(ctx, bind);
  if (!sock) return "";
  if (!ifaceName.empty()) {
    // Multicast leaves through the LAN interface even when the default
    // route points elsewhere.
    ip_mreqn mreq{};
    mreq.imr_ifindex = int(if_nametoindex(ifaceName.c_str()));
    if (mreq.imr_ifindex > 0) setsockopt(sock->Fd(), IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq));
  }
  base::ByteView search = base::AsBytes(kSSDPSearch);
  for (const auto& c : candidates) {
    auto ip = ParseIP(c);
    if (!ip || !ip->Is4()) continue;
    (void)sock->SendTo(search, UDPAddr{*ip, port, 0});
  }
  auto deadline = base::Clock::now() + kSSDPWait;
  std::vector<uint8_t> buf(kSSDPBuffer);
  for (;;) {
    auto left = deadline - base::Clock::now();
    if (left <= base::Duration::zero()) break;
    auto d = sock->RecvFrom(ctx, buf, left);
    if (!d) break;
    std::string location = extractSSDPHeaderLocation(base::AsString({buf.data(), d->size}));
    if (!location.empty()) return location;
  }
  return "";
}

std::string findIGDLocation(const base::Context& ctx, const std::string& lanIPv4,
                            const std::string& ifaceName, const std::vector<std::string>& candidates) {
  return findIGDLocationOnPort(ctx, lanIPv4, ifaceName, candidates, kSSDPPort);
}

std::string tagValue(std::string_view name, std::string_view text) {
  std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  auto start = text.find(open);
  if (start == std::string_view::npos) return "";
  start += open.size();
  auto end = text.find(close, start);
  if (end == std::string_view::npos) return "";
  return std::string(base::TrimSpace(text.substr(start, end - start)));
}

bool hasFault(std::string_view response) {
  return base::Contains(response, "Fault") || base::Contains(response, "UPnPError");
}

std::optional<int> faultCode(std::string_view response) {
  if (!hasFault(response)) return std::nullopt;
  auto n = base::ParseInt64(tagValue("errorCode", response));
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return -1;
  return int(*n);
}

std::vector<upnpService> parseServices(std::string_view description, std::string_view descriptionURL) {
  std::string base(descriptionURL);
  std::string urlBase = tagValue("URLBase", description);
  if (!urlBase.empty() && urlHostname(urlBase)) base = urlBase;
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

base::Result<std::string> httpRequest(const base::Context& ctx, const std::string& method,
                                      const std::string& url, const std::string& body,
                                      const std::vector<std::pair<std::string, std::string>>& headers) {
  static const auto transport = NewPlainHTTPTransport();
  // The client's limit covers connecting, sending and reading; the caller's
  // context can only shorten it.
  HTTPClient client(transport, kHTTPLimit);
  HTTPRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.maxBody = kHTTPBodyCap;
  for (const auto& [k, v] : headers) req.headers.push_back({k, v});
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Err(resp.error());
  // Faults come with status 500 and are read like any other answer.
  return std::move(resp->body);
}

std::string soapEnvelope(std::string_view serviceType, std::string_view action, const soapArgs& args) {
  std::string inner;
  for (const auto& [name, value] : args) inner += fmt::format("<{0}>{1}</{0}>", name, xmlEscape(value));
  return fmt::format(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>\r\n",
      action, xmlEscape(serviceType), inner);
}

base::Result<std::string> soapCall(const base::Context& ctx, const std::string& serviceType,
                                   const std::string& controlURL, const std::string& action,
                                   const soapArgs& args) {
  // The service type comes from the router's description and ends up in a
  // request header; line breaks there would forge headers.
  if (hasControlChars(serviceType) || hasControlChars(action)) {
    return base::Err(
        base::Errorf("soap {}: service type {} is not a header value", action, base::Quote(serviceType)));
  }
  return httpRequest(ctx, "POST", controlURL, soapEnvelope(serviceType, action, args),
                     {{"Content-Type", "text/xml; charset=\"utf-8\""},
                      {"SOAPAction", fmt::format("\"{}#{}\"", serviceType, action)}});
}

bool addPortMapping(const base::Context& ctx, const std::string& serviceType, const std::string& controlURL,
                    int port, const std::string& lanIPv4) {
  std::string p = std::to_string(port);
  auto addArgs = [&](const char* lease) {
    return soapArgs{{"NewRemoteHost", ""},
                    {"NewExternalPort", p},
                    {"NewProtocol", kUDP},
                    {"NewInternalPort", p},
                    {"NewInternalClient", lanIPv4},
                    {"NewEnabled", "1"},
                    {"NewPortMappingDescription", std::string(kUPnPMappingDescription)},
                    {"NewLeaseDuration", lease}};
  };
  const char* lease = kLease;
  auto resp = soapCall(ctx, serviceType, controlURL, "AddPortMapping", addArgs(lease));
  if (!resp) return false;
  auto code = faultCode(*resp);
  if (!code) return true;
  if (*code == kFaultOnlyPermanentLeases) {
    lease = kPermanentLease;
    resp = soapCall(ctx, serviceType, controlURL, "AddPortMapping", addArgs(lease));
    if (!resp) return false;
    code = faultCode(*resp);
    if (!code) return true;
    if (*code == kFaultOnlyPermanentLeases) return false;
  }
  if (*code != kFaultConflict) return false;
  soapArgs entry = {{"NewRemoteHost", ""}, {"NewExternalPort", p}, {"NewProtocol", kUDP}};
  auto existing = soapCall(ctx, serviceType, controlURL, "GetSpecificPortMappingEntry", entry);
  if (!existing || hasFault(*existing)) return false;
  // Only the relay's own mapping may be replaced; another program's stays.
  if (tagValue("NewPortMappingDescription", *existing) != kUPnPMappingDescription) return false;
  (void)soapCall(ctx, serviceType, controlURL, "DeletePortMapping", entry);
  resp = soapCall(ctx, serviceType, controlURL, "AddPortMapping", addArgs(lease));
  return resp && !hasFault(*resp);
}

UPnPResult setupUPnPFromLocation(const base::Context& ctx, const std::string& location, const LANInfo& lan,
                                 const std::vector<std::string>& ipv6s, int relayPort) {
  UPnPResult result;
  auto desc = httpRequest(ctx, "GET", location, "", {});
  if (!desc || desc->empty()) return result;
  result.FriendlyName = tagValue("friendlyName", *desc);
  auto services = parseServices(*desc, location);
  const upnpService* conn = firstServiceContaining(services, "WANIPConnection");
  if (!conn) conn = firstServiceContaining(services, "WANPPPConnection");
  if (conn) {
    auto wan = soapCall(ctx, conn->ServiceType, conn->ControlURL, "GetExternalIPAddress", {});
    if (wan) result.RouterWANIPv4 = tagValue("NewExternalIPAddress", *wan);
    result.IPv4Mapped = addPortMapping(ctx, conn->ServiceType, conn->ControlURL, relayPort, lan.IP);
  }
  if (const upnpService* fw = firstServiceContaining(services, "WANIPv6FirewallControl")) {
    std::string p = std::to_string(relayPort);
    for (const auto& addr : ipv6s) {
      auto r = soapCall(ctx, fw->ServiceType, fw->ControlURL, "AddPinhole",
                        {{"RemoteHost", ""},
                         {"RemotePort", "0"},
                         {"InternalClient", addr},
                         {"InternalPort", p},
                         {"Protocol", kProtocolUDPNumber},
                         {"LeaseTime", kLease}});
      if (r && !hasFault(*r)) result.IPv6Pinhole = true;
    }
  }
  return result;
}

UPnPResult SetupUPnP(const base::Context& ctx, const LANInfo& lan, const std::vector<std::string>& ipv6s,
                     int relayPort) {
  std::string location = findIGDLocation(ctx, lan.IP, lan.Interface, gatewayCandidates(lan));
  if (location.empty()) return {};
  return setupUPnPFromLocation(ctx, location, lan, ipv6s, relayPort);
}

}  // namespace tessaro::network
