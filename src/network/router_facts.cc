#include "network/router_facts.h"

#include <curl/curl.h>

#include <algorithm>

#include "base/strings.h"

namespace tessaro::network {

namespace {

constexpr uint32_t kDefaultMask = 0xFFFFFF00;  // a /24 when the interface gives none

std::optional<uint32_t> ipv4WordOf(const IP& ip) {
  auto v4 = ip.To4();
  if (!v4) return std::nullopt;
  return (uint32_t((*v4)[0]) << 24) | (uint32_t((*v4)[1]) << 16) | (uint32_t((*v4)[2]) << 8) | (*v4)[3];
}

std::optional<uint32_t> ipv4WordOf(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return ipv4WordOf(*ip);
}

bool isLinkLocalOrUniqueLocal6(const IP& ip) {
  const auto& b = ip.Bytes16();
  return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

}  // namespace

bool RouterScope::AcceptsAnswerFrom(const IP& from) const {
  return Open || std::find(Gateways.begin(), Gateways.end(), from) != Gateways.end();
}

bool RouterScope::AcceptsHost(std::string_view host) const {
  if (Open) return true;
  auto ip = ParseIP(host.substr(0, host.find('%')));
  if (!ip) return false;
  if (auto w = ipv4WordOf(*ip)) {
    if (!HasIPv4 || (*w & Mask) != Network) return false;
    // Neither the network's own address nor its broadcast address is a host.
    uint32_t hostBits = *w & ~Mask;
    return ~Mask < 3 || (hostBits != 0 && hostBits != ~Mask);
  }
  if (isLinkLocalOrUniqueLocal6(*ip)) return true;
  std::array<uint8_t, 8> prefix;
  std::copy_n(ip->Bytes16().begin(), 8, prefix.begin());
  return std::find(IPv6Prefixes.begin(), IPv6Prefixes.end(), prefix) != IPv6Prefixes.end();
}

bool RouterScope::AcceptsURL(std::string_view url) const {
  if (Open) return true;
  auto host = URLHostname(url);
  return host && !host->empty() && AcceptsHost(*host);
}

RouterScope RouterScopeFor(const LANInfo& lan, const std::vector<std::string>& gateways,
                           const std::vector<std::string>& ipv6s) {
  RouterScope s;
  auto ip = ipv4WordOf(lan.IP);
  if (ip) {
    s.HasIPv4 = true;
    auto mask = ipv4WordOf(lan.Netmask);
    s.Mask = mask && *mask != 0 ? *mask : kDefaultMask;
    s.Network = *ip & s.Mask;
  }
  for (const auto& g : gateways) {
    if (auto gw = ParseIP(g); gw && gw->Is4()) s.Gateways.push_back(*gw);
  }
  if (s.Gateways.empty() && s.HasIPv4) {
    // The routing table could not be read: the addresses routers take.
    uint32_t broadcast = s.Network | ~s.Mask;
    for (uint32_t w : {s.Network | 1, broadcast - 1}) {
      IP gw = IP::FromIPv4(uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w));
      if (w != *ip && std::find(s.Gateways.begin(), s.Gateways.end(), gw) == s.Gateways.end())
        s.Gateways.push_back(gw);
    }
  }
  for (const auto& a : ipv6s) {
    if (auto p = IPv6Prefix64(a)) s.IPv6Prefixes.push_back(*p);
  }
  return s;
}

RouterScope OpenRouterScope() {
  RouterScope s;
  s.Open = true;
  return s;
}

std::optional<std::string> UsableExternalIPv4(std::string_view text) {
  auto ip = ParseIP(base::TrimSpace(text));
  if (!ip) return std::nullopt;
  auto w = ipv4WordOf(*ip);
  if (!w) return std::nullopt;
  uint32_t first = *w >> 24;
  if (first == 0 || first == 127 || first >= 224) return std::nullopt;
  return ip->String();
}

int ClampLeaseSeconds(uint64_t granted, int asked) {
  return int(std::min<uint64_t>(granted, uint64_t(std::max(0, asked))));
}

std::optional<std::string> URLHostname(std::string_view url) {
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

}  // namespace tessaro::network
