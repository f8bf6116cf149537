/*
 * Checks how endpoints are ranked and stored, how a profile travels in a pairing link, and how
 * platform names map to tokens. PairingURL and QRPairingURL pack a profile as base64url-coded JSON
 * behind a fixed prefix, and DecodePairingURL unpacks it. Most link tests start from
 * sampleProfile, whose endpoints and signal setting are deliberately untidy so that sorting and
 * normalising show up in the result. payloadOf opens a link without DecodePairingURL, which lets a
 * test see the raw keys. The last test changes an environment variable of the whole process and
 * puts it back.
 */
#include "profile/pairing.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"
#include "profile/file_io.h"

namespace tessaro::profile {
namespace {

using Endpoints = std::vector<Endpoint>;

// Used for the failure message only, to show the order that came out.
std::string kindsOf(const Endpoints& eps) {
  std::string out;
  for (const auto& e : eps) out += e.Kind + " ";
  return out;
}

// Lower numbers come first when sorting, and an unknown or empty kind ranks last with 4. IPv6
// hosts need the brackets, as otherwise the port could not be told from another address group.
TEST(Endpoints, PriorityAndDisplayFollowTheKind) {
  struct Case {
    Endpoint e;
    int priority;
    const char* display;
  };
  for (const Case& c : std::vector<Case>{
           {{"2001:db8::10", 49296, "ipv6"}, 0, "[2001:db8::10]:49296"},
           {{"203.0.113.7", 49295, "externalIPv4"}, 1, "203.0.113.7:49295"},
           {{"home.example.net", 1, "custom"}, 2, "home.example.net:1"},
           {{"192.168.1.20", 65535, "lanIPv4"}, 3, "192.168.1.20:65535"},
           {{"10.0.0.1", 0, "relayed"}, 4, "10.0.0.1:0"},
           {{"h", 5, ""}, 4, "h:5"},
       }) {
    EXPECT_EQ(Priority(c.e), c.priority) << c.e.Kind;
    EXPECT_EQ(DisplayAddress(c.e), c.display);
  }
}

TEST(Endpoints, SortByKindThenHostThenPortLeavingTheInputAlone) {
  Endpoints in = {{"192.168.1.20", 1, "lanIPv4"}, {"2001:db8::1", 1, "ipv6"}, {"9.0.0.1", 1, "externalIPv4"},
                  {"h.example", 1, "custom"},     {"x", 1, "weird"},          {"10.0.0.9", 7, "externalIPv4"},
                  {"10.0.0.9", 3, "externalIPv4"}};
  Endpoints before = in;
  Endpoints got = SortEndpoints(in);
  EXPECT_EQ(in, before);
  EXPECT_EQ(got, (Endpoints{{"2001:db8::1", 1, "ipv6"},
                            {"10.0.0.9", 3, "externalIPv4"},
                            {"10.0.0.9", 7, "externalIPv4"},
                            {"9.0.0.1", 1, "externalIPv4"},
                            {"h.example", 1, "custom"},
                            {"192.168.1.20", 1, "lanIPv4"},
                            {"x", 1, "weird"}}))
      << kindsOf(got);
}

TEST(Endpoints, JSONFormReadsBackAndRefusesWrongTypes) {
  Endpoint e{"2001:db8::10", 49296, "ipv6"};
  EXPECT_EQ(base::DumpJSON(EndpointJSON(e)), R"({"host":"2001:db8::10","port":49296,"kind":"ipv6"})");
  auto back = DecodeEndpoint(EndpointJSON(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);

  // A stored endpoint keeps a kind nobody knows, here "phoneKind", unlike a pairing link, which
  // turns it into "custom".
  auto folded = DecodeEndpoint(*base::ParseJSON(R"({"HOST":"h","Port":7,"kind":"phoneKind","x":1})"));
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(*folded, (Endpoint{"h", 7, "phoneKind"}));

  // These texts are all valid JSON, so dereferencing the parse result is sound and the refusal has
  // to come from DecodeEndpoint.
  for (const char* text : {R"({"port":"7"})", R"({"port":70000})", R"({"host":1})", R"([1])", R"("h:1")"}) {
    EXPECT_FALSE(DecodeEndpoint(*base::ParseJSON(text)).has_value()) << text;
  }
}

// Three IPv6 endpoints are one more than a QR link carries, and they are listed out of order. The
// "phoneOnly" kind has no code of its own in a link.
Profile sampleProfile() {
  Profile p;
  p.ID = "5d1c5a0e-2f7b-4d6a-8e3c-1b9f0a7d6c21";
  p.Name = "客厅 NAS";
  p.Secret = base::Bytes(32);
  // The bytes run 1, 8, 15 up to 218 without repeating, so a shifted or swapped byte would show in
  // a comparison.
  for (size_t i = 0; i < p.Secret.size(); ++i) p.Secret[i] = static_cast<uint8_t>(i * 7 + 1);
  p.Port = 49296;
  p.Endpoints = {{"192.168.1.20", 49296, "lanIPv4"},     {"2001:db8::30", 49296, "ipv6"},
                 {"203.0.113.7", 49296, "externalIPv4"}, {"2001:db8::10", 49296, "ipv6"},
                 {"home.example.net", 49296, "custom"},  {"2001:db8::20", 49296, "ipv6"},
                 {"198.51.100.1", 40000, "phoneOnly"}};
  // Stray spaces, capital schemes, a trailing slash and a fragment give the normalising something
  // to do.
  p.SignalURL = " https://Sig.Example.com/path/#frag , HTTPS://Two.Example.org ";
  p.Platform = "linux";
  return p;
}

// The JSON inside a link, as text.
std::string payloadOf(const std::string& url) {
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(url.rfind("bellwyn://relay?d=", 0), 0u) << url;
  std::string_view data = std::string_view(url).substr(std::string_view("bellwyn://relay?d=").size());
  // Base64URLDecode accepts trailing '=' signs, so decoding alone would not reveal that a link had
  // been padded.
  EXPECT_EQ(data.find('='), std::string_view::npos) << "no padding";
  auto raw = Base64URLDecode(data);
  EXPECT_TRUE(raw.has_value());
  return raw ? base::AsString(*raw) : "";
}

TEST(PairingLink, FullLinkDecodesBackToTheProfileFieldByField) {
  Profile p = sampleProfile();
  auto got = DecodePairingURL(PairingURL(p));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Version, 1);
  EXPECT_EQ(got->ID, p.ID);
  EXPECT_EQ(got->Name, p.Name);
  EXPECT_EQ(got->Secret, p.Secret);
  EXPECT_EQ(got->Port, p.Port);
  Endpoints want = SortEndpoints(p.Endpoints);
  // "phoneOnly" ranks 4, so it is the last entry after sorting. It stays last although "custom"
  // ranks before "lanIPv4", which shows that decoding keeps the order of the link and does not
  // sort again.
  want.back().Kind = "custom";  // kinds without a code of their own travel as custom
  EXPECT_EQ(got->Endpoints, want);
  // The scheme becomes lower case and the fragment and closing slash go, but capitals in the host
  // stay.
  EXPECT_EQ(got->SignalURL, "https://Sig.Example.com/path,https://Two.Example.org");
  EXPECT_EQ(got->PlatformToken, "lin");
}

TEST(PairingLink, PayloadHasTheCompactKeysInOrder) {
  Profile p;
  p.ID = "id-1";
  p.Name = "N";
  // Three bytes 0xFB encode as "-_v7", which uses both characters peculiar to the URL alphabet. 32
  // bytes make ten such groups, and the two bytes left over give "-_s", 43 characters in all.
  p.Secret = base::Bytes(32, 0xFB);
  p.Port = 49295;
  p.Endpoints = {{"192.168.1.20", 49296, "lanIPv4"}, {"2001:db8::10", 49296, "ipv6"}};
  p.Platform = "nas";
  // An endpoint is a list of kind code, host and port, with its port as text, whereas the
  // profile's own port "p" is a number. The IPv6 entry moves to the front, and "s" is missing
  // because no signal setting was given.
  EXPECT_EQ(payloadOf(PairingURL(p)),
            R"({"v":1,"id":"id-1","n":"N","k":"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s","p":49295,)"
            R"("e":[["6","2001:db8::10","49296"],["l","192.168.1.20","49296"]],"pl":"nas"})");

  // An empty endpoint list is still written as "e":[], while an empty platform drops "pl"
  // altogether.
  p.Endpoints.clear();
  p.Platform = "";
  p.SignalURL = "  OFF ";
  EXPECT_EQ(
      payloadOf(PairingURL(p)),
      R"({"v":1,"id":"id-1","n":"N","k":"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s","p":49295,"e":[],"s":"off"})");
}

// Blank settings leave the key out, which differs from "off", the value sent for "disabled". An
// address that cannot be normalised, like the ftp one, is not dropped but passed on without its
// outer spaces.
TEST(PairingLink, SignalSettingIsNormalisedOrPassedOnTrimmed) {
  struct Case {
    const char* setting;
    const char* want;  // nullptr: key "s" left out
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", nullptr},
           {"   ", nullptr},
           {"disabled", "off"},
           {"HTTPS://a.example/", "https://a.example"},
           {"  ftp://bad.example ", "ftp://bad.example"},
       }) {
    Profile p = sampleProfile();
    p.SignalURL = c.setting;
    auto payload = base::ParseJSON(payloadOf(PairingURL(p)));
    ASSERT_TRUE(payload.has_value());
    if (c.want == nullptr) {
      EXPECT_FALSE(payload->contains("s")) << c.setting;
    } else {
      EXPECT_EQ((*payload)["s"], c.want) << c.setting;
    }
  }
}

TEST(PairingLink, QRLinkKeepsTwoIPv6EndpointsAndA24CharacterName) {
  Profile p = sampleProfile();
  p.Name.clear();
  // This character takes 3 bytes in UTF-8. The limit of 24 counts characters, so 72 of the 90
  // bytes remain; a limit in bytes would leave only 8 characters.
  for (int i = 0; i < 30; ++i) p.Name += "家";
  auto full = DecodePairingURL(PairingURL(p));
  auto qr = DecodePairingURL(QRPairingURL(p));
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(qr.has_value());

  EXPECT_EQ(full->Name, p.Name);
  EXPECT_EQ(base::RuneCount(qr->Name), 24u);
  EXPECT_EQ(qr->Name, base::TruncateRunes(p.Name, 24));

  auto ipv6Hosts = [](const Endpoints& eps) {
    std::vector<std::string> hosts;
    for (const auto& e : eps) {
      if (e.Kind == "ipv6") hosts.push_back(e.Host);
    }
    return hosts;
  };
  EXPECT_EQ(ipv6Hosts(full->Endpoints),
            (std::vector<std::string>{"2001:db8::10", "2001:db8::20", "2001:db8::30"}));
  // The input starts with ::30, yet ::10 and ::20 are kept, so sorting comes before the cut.
  EXPECT_EQ(ipv6Hosts(qr->Endpoints), (std::vector<std::string>{"2001:db8::10", "2001:db8::20"}));
  EXPECT_EQ(qr->Endpoints.size(), full->Endpoints.size() - 1) << "every other kind is kept";
  EXPECT_EQ(qr->Secret, full->Secret);
  EXPECT_EQ(qr->SignalURL, full->SignalURL);
}

TEST(PairingLink, ShortNamesAndNonChineseNamesAreKeptInTheQRLink) {
  Profile p = sampleProfile();
  // 24 characters are the longest name kept whole, and at 25 the last is lost. Cutting by bytes
  // gives the expected value here because the names are ASCII.
  for (std::string name : {std::string(""), std::string("Den"), std::string(24, 'a'), std::string(25, 'a')}) {
    p.Name = name;
    auto qr = DecodePairingURL(QRPairingURL(p));
    ASSERT_TRUE(qr.has_value());
    EXPECT_EQ(qr->Name, name.substr(0, 24));
  }
}

// The first links fail on the prefix, the missing payload or the alphabet. The later ones hold
// readable JSON of the wrong shape, such as an endpoint list entry without a port.
TEST(PairingLink, DecodingRefusesWhatNoLinkHolds) {
  for (const char* url : {"", "bellwyn://relay?d=", "https://relay?d=e30", "bellwyn://relay?d=!!!",
                          "bellwyn://relay?d=W10",                      // []
                          "bellwyn://relay?d=eyJlIjoxfQ",               // {"e":1}
                          "bellwyn://relay?d=eyJlIjpbWyI2IiwiaCJdXX0",  // {"e":[["6","h"]]}
                          "bellwyn://relay?d=eyJrIjoiKiJ9"}) {          // {"k":"*"}
    EXPECT_FALSE(DecodePairingURL(url).has_value()) << url;
  }
}

TEST(SecretText, DecodesWithOrWithoutTrailingPadding) {
  base::Bytes want = {0xFB, 0xFF};
  // Two bytes fill three characters, so one '=' is the regular padding, but none and more than
  // needed are accepted as well.
  for (const char* text : {"-_8", "-_8=", "-_8==", "-_8==="}) {
    auto got = Base64URLDecode(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want);
  }
  EXPECT_TRUE(Base64URLDecode("")->empty());
  // Refused are the standard alphabet's '+' and '/', a '=' before the end, a blank, and a lone
  // character, whose 6 bits cannot make a byte.
  for (const char* text : {"+/8", "-_8=x", "a", "-_=8", "ab cd"}) {
    EXPECT_FALSE(Base64URLDecode(text).has_value()) << text;
  }
}

// The whole name has to match once outer space is gone: "linux2" and "nas box" give the empty
// token although they begin with known names.
TEST(Platforms, AliasesParseToTheirTokensIgnoringCaseAndSpace) {
  struct Case {
    const char* text;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"tv", "android"},
           {"AndroidTV", "android"},
           {"and", "android"},
           {"win", "windows"},
           {"Windows", "windows"},
           {"darwin", "mac"},
           {"macOS", "mac"},
           {"Synology", "nas"},
           {"docker", "nas"},
           {"fnos", "nas"},
           {"unraid", "nas"},
           {"ugos", "nas"},
           {"qnap", "nas"},
           {"iPad", "ios"},
           {"iphone", "ios"},
           {"ondrik", "box"},
           {"box", "box"},
           {" OpenWrt ", "linux"},
           {"OPENWRT", "linux"},
           {"iStoreOS", "linux"},
           {"rpi", "linux"},
           {"raspberrypi", "linux"},
           {"router", "linux"},
           {"lin", "linux"},
           {"", ""},
           {"freebsd", ""},
           {"linux2", ""},
           {"nas box", ""},
       }) {
    EXPECT_EQ(ParsePlatform(c.text), c.want) << c.text;
  }
}

// Only exact lower-case tokens are known here. "openwrt" and "Linux" give nothing, so free text
// has to pass through ParsePlatform first.
TEST(Platforms, CompactTokens) {
  struct Case {
    const char* platform;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{{"windows", "win"},
                                                   {"android", "and"},
                                                   {"linux", "lin"},
                                                   {"mac", "mac"},
                                                   {"nas", "nas"},
                                                   {"box", "box"},
                                                   {"ios", "ios"},
                                                   {"", ""},
                                                   {"openwrt", ""},
                                                   {"Linux", ""}}) {
    EXPECT_EQ(CompactToken(c.platform), c.want) << c.platform;
  }
}

TEST(Platforms, CurrentPlatformComesFromTheEnvironmentElseTheBuilds) {
  const char* saved = std::getenv("TESSARO_PLATFORM");
  // The value is copied because later changes to the environment may invalidate the pointer that
  // getenv returned.
  std::string savedValue = saved ? saved : "";
  struct Case {
    const char* env;  // nullptr: unset
    std::string_view want;
  };
  const std::string_view build = BuildPlatformToken();
  EXPECT_TRUE(build == "linux" || build == "windows") << build;
  // A value that names no known platform falls back to the build's token, just as an unset or
  // empty variable does.
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, build}, {"", build}, {"synology", "nas"}, {"  BOX ", "box"}, {"nonsense", build}}) {
    if (c.env) {
      ::setenv("TESSARO_PLATFORM", c.env, 1);
    } else {
      ::unsetenv("TESSARO_PLATFORM");
    }
    // EXPECT lets the test run on after a mismatch, so the restoring code below is still reached.
    EXPECT_EQ(CurrentPlatform(), c.want) << (c.env ? c.env : "(unset)");
  }
  // The pointer is tested, not the copied text, so a variable that was set but empty is not
  // confused with one that was unset.
  if (saved) {
    ::setenv("TESSARO_PLATFORM", savedValue.c_str(), 1);
  } else {
    ::unsetenv("TESSARO_PLATFORM");
  }
}

}  // namespace
}  // namespace tessaro::profile
