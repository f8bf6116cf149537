#include "webui/access.h"

#include <array>

#include "base/encoding.h"
#include "base/strings.h"
#include "network/address.h"

namespace tessaro::webui {

namespace {

constexpr size_t kTokenBytes = 24;

std::string_view stripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// Compares the whole bytes first, then the leading bits of the next byte under a mask. For bits =
// 10, byte 0 must be equal and byte 1 is masked with 0xC0, so fe80 to febf match fe80. A multiple
// of 8 returns before the mask step, which keeps bits = 128 from reading past the array.
bool inPrefix(const std::array<uint8_t, 16>& b, const std::array<uint8_t, 16>& prefix, int bits) {
  for (int i = 0; i < bits / 8; ++i) {
    if (b[i] != prefix[i]) return false;
  }
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (b[bits / 8] & mask) == (prefix[bits / 8] & mask);
}

bool isLoopbackIP(const network::IP& ip) {
  if (auto v4 = ip.To4()) return (*v4)[0] == 127;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return ip.Bytes16() == one;
}

bool isPrivateOrLinkLocalIP(const network::IP& ip) {
  if (auto v4 = ip.To4()) {
    const auto& a = *v4;
    if (a[0] == 10) return true;
    // The mask keeps the upper four bits, so second octets 16 to 31 pass: 31 & 0xF0 is 16, while
    // 32 & 0xF0 is 32.
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;
    if (a[0] == 192 && a[1] == 168) return true;
    if (a[0] == 169 && a[1] == 254) return true;
    return false;
  }
  const auto& b = ip.Bytes16();
  // Seven bits of 0xfc cover fc and fd alike, because the mask 0xFE ignores the lowest bit.
  std::array<uint8_t, 16> ula{0xfc};
  std::array<uint8_t, 16> linkLocal{0xfe, 0x80};
  return inPrefix(b, ula, 7) || inPrefix(b, linkLocal, 10);
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  host = stripBrackets(base::TrimSpace(host));
  if (base::EqualFoldASCII(host, "localhost")) return true;
  auto ip = network::ParseIP(host);
  return ip && isLoopbackIP(*ip);
}

bool isClientIPAllowed(bool lanMode, std::string_view remoteAddr) {
  if (!lanMode) return true;
  std::string_view text = base::TrimSpace(remoteAddr);
  std::string host(text);
  // A bare address has no port to split off, so a failed split keeps the whole text. host must
  // outlive h, which is a view into it.
  if (auto hp = network::SplitHostPort(text)) host = hp->host;
  std::string_view h = stripBrackets(host);
  // The zone is not part of the address: fe80::1%eth0 is tested as fe80::1.
  if (auto pct = h.find('%'); pct != std::string_view::npos) h = h.substr(0, pct);
  auto ip = network::ParseIP(h);
  if (!ip) return false;
  return isLoopbackIP(*ip) || isPrivateOrLinkLocalIP(*ip);
}

namespace {

std::string canonicalHostName(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> ownHostNames(std::string_view hostName, const std::vector<std::string>& extra) {
  std::vector<std::string> names;
  auto add = [&names](std::string_view n) {
    std::string c = canonicalHostName(n);
    if (c.empty()) return;
    for (const auto& have : names) {
      if (have == c) return;
    }
    names.push_back(std::move(c));
  };
  // Made canonical before the suffix is added, so "Desk." gives "desk" and "desk.local" rather
  // than "desk..local".
  std::string own = canonicalHostName(hostName);
  if (!own.empty()) {
    add(own);
    add(own + ".local");
  }
  for (const auto& text : extra) {
    std::string spaced(text);
    // All separators become blanks so that one split handles them; an empty part between two
    // separators is dropped by add.
    for (char& c : spaced) {
      if (c == ',' || c == '\t' || c == ';') c = ' ';
    }
    for (const auto& part : base::Split(spaced, " ")) add(part);
  }
  return names;
}

bool isAllowedHost(std::string_view hostHeader, const std::vector<std::string>& names) {
  std::string_view h = base::TrimSpace(hostHeader);
  std::string_view host;
  std::string_view port;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    host = h.substr(1, close - 1);
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!allDigits(port)) return false;
    }
    // Only an IPv6 literal goes in brackets.
    auto ip = network::ParseIP(host);
    return ip && !ip->To4();
  }
  auto colon = h.rfind(':');
  // Without a colon, colon is npos and substr takes the whole text as the host.
  host = h.substr(0, colon);
  if (colon != std::string_view::npos) {
    port = h.substr(colon + 1);
    // A second colon means an IPv6 literal without brackets, which is refused. "localhost:" is
    // refused too, since an empty port is not all digits.
    if (!allDigits(port) || host.find(':') != std::string_view::npos) return false;
  }
  if (host.empty()) return false;
  // An IPv4 literal needs no entry in names: rebinding works by repointing a name, and a literal
  // has none.
  if (auto ip = network::ParseIP(host); ip && ip->To4()) return true;
  std::string name = canonicalHostName(host);
  if (name == "localhost") return true;
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

bool tokenMatches(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    // Differences gather in diff, so the time taken does not tell where the first wrong byte is.
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

bool findCookie(std::string_view header, std::string_view name, std::string& value) {
  for (const auto& part : base::Split(header, ";")) {
    std::string_view p = base::TrimSpace(part);
    // The first "=" ends the name and later ones stay in the value: "a=b=c" gives "b=c". Names are
    // compared with exact letter case, and value is left untouched when nothing matches.
    auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::TrimSpace(p.substr(0, eq)) != name) continue;
    std::string_view v = base::TrimSpace(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    value.assign(v);
    return true;
  }
  return false;
}

bool isAuthorized(bool allowTokenless, std::string_view token, const requestCredentials& creds) {
  if (allowTokenless) return true;
  // The has flags keep a credential that was not sent apart from one sent empty.
  if (creds.hasQueryToken && tokenMatches(creds.queryToken, token)) return true;
  if (creds.hasHeaderToken && tokenMatches(creds.headerToken, token)) return true;
  if (creds.hasCookieToken && tokenMatches(creds.cookieToken, token)) return true;
  return false;
}

bool isCrossSiteRequest(bool hasOrigin, std::string_view origin, std::string_view host) {
  if (!hasOrigin) return false;
  std::string_view o = base::TrimSpace(origin);
  auto scheme = o.find("://");
  if (scheme == std::string_view::npos) return true;  // "null" and other opaque origins
  std::string_view originHost = o.substr(scheme + 3);
  if (auto slash = originHost.find('/'); slash != std::string_view::npos)
    originHost = originHost.substr(0, slash);
  return !base::EqualFoldASCII(originHost, base::TrimSpace(host));
}

consoleAccess resolveConsoleAccess(const network::HostPort& listen, bool lanFlag, std::string_view fixedToken,
                                   bool tokenlessFlag) {
  consoleAccess a;
  a.lanMode = lanFlag || !isLoopbackHost(listen.host);
  a.fixedToken = std::string(fixedToken);
  a.allowTokenless = a.fixedToken.empty() && tokenlessFlag && a.lanMode;
  return a;
}

std::string newAccessToken() {
  std::array<uint8_t, kTokenBytes> raw{};
  base::RandomBytes(raw);
  return base::HexEncode(raw);
}

}  // namespace tessaro::webui
