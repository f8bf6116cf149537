// Access control and request reading: who passes the LAN filter, how tokens
// are found and compared, and which requests count as cross-site.
#include "webui/access.h"

#include <gtest/gtest.h>

#include "webui/http_util.h"
#include "webui/startup.h"

namespace tessaro::webui {
namespace {

TEST(ClientFilter, LANModeAdmitsOnlyLocalRanges) {
  struct Case {
    const char* addr;
    bool allowed;
  } cases[] = {
      {"192.168.1.7", true},
      {"192.168.1.7:53211", true},
      {" 10.0.0.3:80 ", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"169.254.10.1", true},
      {"127.0.0.1:9", true},
      {"127.9.9.9", true},
      {"203.0.113.9", false},
      {"203.0.113.9:443", false},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"[::1]:80", true},
      {"::1", true},
      {"[fe80::1%eth0]:5000", true},
      {"fe80::1%eth0", true},
      {"fd12:3456::1", true},
      {"fc00::1", true},
      {"2001:db8::1", false},
      {"[2001:db8::1]:80", false},
      {"::ffff:192.168.1.2", true},
      {"::ffff:8.8.8.8", false},
      {"", false},
      {"garbage", false},
      {"192.168.1", false},
      {"[192.168.1.7]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isClientIPAllowed(true, c.addr), c.allowed) << c.addr;
    // Outside LAN mode the address is not judged, so even the empty and unreadable rows pass.
    EXPECT_TRUE(isClientIPAllowed(false, c.addr)) << "outside LAN mode " << c.addr;
  }
}

TEST(HostCheck, OnlyAddressesLocalhostAndOwnNamesPass) {
  // The machine name is lowercased and also gets a .local form. The extra entries are split at
  // commas, lose blanks and a final dot, and are dropped when empty, so the two strings here give
  // just two names.
  const auto names = ownHostNames("Base-PC", {"router.lan, nas.home.", ""});
  EXPECT_EQ(names, (std::vector<std::string>{"base-pc", "base-pc.local", "router.lan", "nas.home"}));
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:49296", true},
      {"192.168.1.7", true},
      {"192.168.1.7:8080", true},
      {"[::1]:49296", true},
      {"[fe80::1]", true},
      {"localhost:49296", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"base-pc:49296", true},
      {"Base-PC.local:49296", true},
      {"router.lan", true},
      {"nas.home.:80", true},
      // A rebound attacker name, and look-alikes of the allowed ones.
      {"evil.example:49296", false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"base-pc.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"", false},
      {":49296", false},
      {"localhost:", false},
      {"localhost:80x", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[127.0.0.1]", false},
      {"::1", false},
      {"[evil.example]:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedHost(c.host, names), c.allowed) << c.host;
  // Without a host name only addresses and localhost remain.
  EXPECT_TRUE(ownHostNames("", {}).empty());
  EXPECT_FALSE(isAllowedHost("base-pc", ownHostNames("", {})));
}

TEST(ListenAddress, LoopbackHostsAndTheModeTheyGive) {
  struct Case {
    const char* host;
    bool loopback;
  } hosts[] = {{"localhost", true},    {"LocalHost", true}, {" 127.0.0.1 ", true}, {"127.1.2.3", true},
               {"[::1]", true},        {"::1", true},       {"", false},           {"0.0.0.0", false},
               {"192.168.1.2", false}, {"example", false}};
  for (const auto& h : hosts) EXPECT_EQ(isLoopbackHost(h.host), h.loopback) << h.host;

  struct ModeCase {
    const char* addr;
    bool lanFlag;
    const char* fixed;
    bool tokenlessFlag;
    const char* wantAddr;
    bool wantLAN;
    bool wantTokenless;
  } modes[] = {
      {"", false, "", false, "127.0.0.1:0", false, false},
      {"127.0.0.1:0", false, "", true, "127.0.0.1:0", false, false},
      {"0.0.0.0:49296", true, "", true, "0.0.0.0:49296", true, true},
      {"0.0.0.0:49296", false, "", false, "0.0.0.0:49296", true, false},
      {"0.0.0.0:49296", true, " fixed ", true, "0.0.0.0:49296", true, false},
      {":8080", false, "", true, ":8080", true, true},
      {"localhost:0", true, "", true, "localhost:0", true, true},
  };
  for (const auto& m : modes) {
    auto listen = parseConsoleAddress(m.addr, false);
    ASSERT_TRUE(listen) << m.addr;
    auto a = resolveConsoleAccess(*listen, m.lanFlag, m.fixed, m.tokenlessFlag);
    EXPECT_EQ(network::JoinHostPort(listen->host, listen->port), m.wantAddr) << m.addr;
    EXPECT_EQ(a.lanMode, m.wantLAN) << m.addr;
    EXPECT_EQ(a.allowTokenless, m.wantTokenless) << m.addr << " fixed=" << m.fixed;
  }
}

TEST(Token, ComparisonNeedsEqualLengthAndEveryByte) {
  std::string token = newAccessToken();
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, newAccessToken());
  EXPECT_TRUE(tokenMatches(token, token));
  std::string lastDiffers = token;
  // Picks a character that surely differs from the last one and keeps the length, so the final
  // byte alone decides.
  lastDiffers.back() = lastDiffers.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(tokenMatches(lastDiffers, token));
  // A correct prefix, one character short, is not enough.
  EXPECT_FALSE(tokenMatches(token.substr(0, 47), token));
  EXPECT_FALSE(tokenMatches("", token));
}

TEST(Token, SourcesAreTriedInOrder) {
  const std::string token = "secret";
  requestCredentials none;
  EXPECT_FALSE(isAuthorized(false, token, none));
  // The first argument admits a request that carries no token at all.
  EXPECT_TRUE(isAuthorized(true, token, none));

  requestCredentials badQueryGoodCookie;
  badQueryGoodCookie.hasQueryToken = true;
  // As long as the real token, so it fails on content and not on length. A wrong query token does
  // not end the search: the cookie is still tried.
  badQueryGoodCookie.queryToken = "wrong!";
  badQueryGoodCookie.hasCookieToken = true;
  badQueryGoodCookie.cookieToken = token;
  EXPECT_TRUE(isAuthorized(false, token, badQueryGoodCookie));

  requestCredentials header;
  header.hasHeaderToken = true;
  header.headerToken = token;
  EXPECT_TRUE(isAuthorized(false, token, header));
}

TEST(Cookie, FirstNamedCookieWins) {
  std::string v;
  EXPECT_TRUE(findCookie("a=1; tessaro_token=abc; tessaro_token=def", "tessaro_token", v));
  EXPECT_EQ(v, "abc");
  // Quotes around a cookie value are not part of it.
  EXPECT_TRUE(findCookie("tessaro_token=\"quoted\"", "tessaro_token", v));
  EXPECT_EQ(v, "quoted");
  // The name has to match as a whole, so a longer name ending in it is no hit, and a part without
  // "=" is skipped.
  EXPECT_FALSE(findCookie("xtessaro_token=abc; other", "tessaro_token", v));
  EXPECT_FALSE(findCookie("", "tessaro_token", v));
}

TEST(CrossSite, OriginMustNameTheRequestHost) {
  // The flag keeps a missing Origin header apart from an empty one: missing passes, while empty or
  // "null" counts as cross-site. The port is part of the comparison, so 49297 against 49296 is
  // cross-site; letter case is not.
  struct Case {
    bool hasOrigin;
    const char* origin;
    const char* host;
    bool crossSite;
  } cases[] = {
      {false, "", "127.0.0.1:8080", false},
      {true, "http://127.0.0.1:8080", "127.0.0.1:8080", false},
      {true, "http://192.168.1.5:49296", "192.168.1.5:49296", false},
      {true, "HTTP://LOCALHOST:1", "localhost:1", false},
      {true, "http://evil.example", "192.168.1.5:49296", true},
      {true, "http://192.168.1.5:49297", "192.168.1.5:49296", true},
      {true, "null", "192.168.1.5:49296", true},
      {true, "", "192.168.1.5:49296", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCrossSiteRequest(c.hasOrigin, c.origin, c.host), c.crossSite) << c.origin << " vs " << c.host;
  }
}

TEST(Query, FirstValueDecoded) {
  EXPECT_EQ(queryParam("/?token=abc", "token"), "abc");
  // "%2F" becomes a slash and "+" a blank, and the second token is ignored.
  EXPECT_EQ(queryParam("/x?a=1&token=a%2Fb+c&token=2", "token"), "a/b c");
  // A name without "=" is present with an empty value, which callers can tell from the absent
  // parameter below.
  EXPECT_EQ(queryParam("/x?token", "token"), "");
  // Names are decoded before they are compared: "%65" is "e".
  EXPECT_EQ(queryParam("/x?tok%65n=v", "token"), "v");
  // Broken escapes stay as they are and do not make the value fail.
  EXPECT_EQ(queryParam("/x?token=%zz%4", "token"), "%zz%4");
  EXPECT_FALSE(queryParam("/x", "token").has_value());
  EXPECT_FALSE(queryParam("/x?other=1", "token").has_value());
  EXPECT_EQ(targetPath("/api/state?token=1"), "/api/state");
}

}  // namespace
}  // namespace tessaro::webui
