/*
 * Checks how a discovery scan words its question, reads the replies and passes its results on as
 * JSON. The request tests compare whole datagrams, because the kind decides the version text and
 * the port. The reply tests push raw text through ParseResponse and then ask the Response for its
 * state, names and inferred kind. The rest covers address filtering, sort order and the JSON pair
 * that must give back equal ConsoleInfo values. The tests share only the parse helper and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "discovery/console_info.h"
#include "discovery/scanner.h"

namespace tessaro::discovery {
namespace {

// The view carries its own length, so a zero byte inside a std::string reaches ParseResponse
// instead of ending the text here.
std::optional<Response> parse(std::string_view text) { return ParseResponse(base::AsBytes(text)); }

// The explicit length 60 keeps the final zero in the wanted strings: 16 bytes for the first line,
// 43 for the version line and 1 for the zero. Without it the constructor would stop at the zero
// and give 59. Kinds that are not exactly "ps4", including "PS4" and "ps4 " with a space, get the
// ps5 form.
TEST(SearchRequest, IsTheSixtyByteDatagramOfTheKind) {
  const std::string ps5("SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n\0", 60);
  const std::string ps4("SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00020020\n\0", 60);
  struct Case {
    std::string kind, want;
  } cases[] = {{"ps5", ps5}, {"ps4", ps4}, {"", ps5}, {"PS4", ps5}, {"ps4 ", ps5}, {"xbox", ps5}};
  for (const auto& c : cases) {
    base::Bytes got = SearchRequest(c.kind);
    EXPECT_EQ(got.size(), 60u) << c.kind;
    EXPECT_EQ(base::AsString(got), c.want) << c.kind;
  }
}

// The version and the port must switch together, or a request would go to one kind's port with the
// other kind's version.
TEST(KindConstants, OnlyExactPS4SelectsTheSecondRow) {
  EXPECT_EQ(ProtocolVersion("ps4"), "00020020");
  EXPECT_EQ(DiscoveryPort("ps4"), 987);
  for (const char* k : {"ps5", "", "Ps4", "ps3"}) {
    EXPECT_EQ(ProtocolVersion(k), "00030010") << k;
    EXPECT_EQ(DiscoveryPort(k), 9302) << k;
  }
}

// The steps build on each other. Port 0 means "take the port of the kind", so changing Kind alone
// moves the result from 9302 to 987. A port that is set then wins over the kind, which is still
// "ps4" at that point.
TEST(ScannerDefaults, PS5ScannerAndEffectivePort) {
  Scanner s = NewPS5Scanner();
  EXPECT_EQ(s.Kind, "ps5");
  EXPECT_EQ(s.ResponseTimeout, std::chrono::milliseconds(1200));
  EXPECT_EQ(s.RetryInterval, std::chrono::milliseconds(350));
  EXPECT_EQ(s.Attempts, 2);
  EXPECT_TRUE(s.BindIP.empty() && s.Interface.empty());
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.WakeAttempts, 0);
  EXPECT_EQ(s.effectivePort(), 9302);
  s.Kind = "ps4";
  EXPECT_EQ(s.effectivePort(), 987);
  s.Port = 40000;
  EXPECT_EQ(s.effectivePort(), 40000);
}

// The status is the run of digits after the spaces, so "620abc" reads as 620 and "00200" as 200.
// Status 620 maps to standby, 200 to ready, and 500 stands for the rest as unknown. In the zero
// byte row the length 40 reaches past the zero at index 25, so the parser itself has to cut the
// text there.
TEST(ParseResponse, AcceptsRepliesAndReadsStatusAndHeaders) {
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string state, hostID, hostName;
  } cases[] = {
      {"standby", "HTTP/1.1 620 Server Standby\nhost-id:ABC\nhost-name:Living Room\n", 620, "standby", "ABC",
       "Living Room"},
      {"ready", "HTTP/1.1 200 Ok\nhost-id:ABC\n", 200, "ready", "ABC", ""},
      {"other status", "HTTP/1.1 500 Internal\nhost-id:X\n", 500, "unknown", "X", ""},
      {"digits alone", "HTTP/1.1 200", 200, "ready", "", ""},
      {"digits run into text", "HTTP/1.1 620abc\nhost-id:Z", 620, "standby", "Z", ""},
      {"spaces before the status", "HTTP/1.1    200 Ok", 200, "ready", "", ""},
      {"leading zeros", "HTTP/1.1 00200 Ok", 200, "ready", "", ""},
      {"CRLF line ends", "HTTP/1.1 200 Ok\r\nhost-id:C1\r\nhost-name:PS5-1\r\n\r\n", 200, "ready", "C1",
       "PS5-1"},
      {"blank lines and indentation", "\n\n  HTTP/1.1 620 Standby  \n\n\t host-id : Q \n", 620, "standby",
       "Q", ""},
      {"mixed-case names and spaces before the colon", "HTTP/1.1 200 Ok\nHost-ID  :AB12\nHOST-NAME: Den\n",
       200, "ready", "AB12", "Den"},
      {"text after a zero byte is ignored", std::string("HTTP/1.1 200 Ok\nhost-id:A\0host-name:Hidden\n", 40),
       200, "ready", "A", ""},
      {"later header replaces earlier", "HTTP/1.1 200 Ok\nhost-id:first\nhost-id:second\n", 200, "ready",
       "second", ""},
      {"lines without colon or with a leading colon are ignored",
       "HTTP/1.1 200 Ok\njunk line\n:host-id:bad\nhost-id:good\n", 200, "ready", "good", ""},
      {"value keeps inner colons", "HTTP/1.1 200 Ok\nhost-name:a:b:c\n", 200, "ready", "", "a:b:c"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // An ASSERT, because the lines below dereference r. It ends the whole test at the first
    // refused row.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->StatusCode, c.status) << c.name;
    EXPECT_EQ(r->State(), c.state) << c.name;
    EXPECT_EQ(r->HostID(), c.hostID) << c.name;
    EXPECT_EQ(r->HostName(), c.hostName) << c.name;
  }
}

// Trimming happens before the split at the colon, so " \t:x" becomes ":x", whose name is empty,
// and is dropped. The two real headers remain, the last of them without a line end.
TEST(ParseResponse, KeepsTrimmedStatusLineAndEmptyHeaderNamesOut) {
  auto r = parse("  HTTP/1.1 620 Server Standby \r\n \t:x\nrunning-app-name: Game  \nhost-type:PS5");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->StatusLine, "HTTP/1.1 620 Server Standby");
  EXPECT_EQ(r->RunningAppName(), "Game");
  EXPECT_EQ(r->HostType(), "PS5");
  EXPECT_EQ(r->Headers.size(), 2u);
}

// The prefix "HTTP/1.1 " must match exactly, with its case and its space, and a digit must follow
// it. A leading zero byte leaves no text at all, and a status too large for its number type
// refuses the whole reply rather than being clamped.
TEST(ParseResponse, RefusesWhatIsNoReply) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only blank lines", "\n\r\n  \n"},
      {"zero byte first", std::string("\0HTTP/1.1 200 Ok\n", 17)},
      {"other protocol version", "HTTP/1.0 200 Ok\nhost-id:A\n"},
      {"no space after the version", "HTTP/1.1\t200 Ok"},
      {"prefix alone", "HTTP/1.1 "},
      {"status without leading digit", "HTTP/1.1 OK 200\nhost-id:A"},
      {"signed status", "HTTP/1.1 -200 Ok"},
      {"lower-case protocol", "http/1.1 200 Ok"},
      {"request instead of reply", "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n"},
      {"status that overflows", "HTTP/1.1 99999999999999999999 Ok\nhost-id:A"},
      {"truncated", "HTTP/1."},
      {"garbage", "\xff\xfe\x01\x02 binary"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.text).has_value()) << c.name;
}

// A known version decides even against host-type and fallback. The unknown 00099999 falls through
// to host-type, which is searched for the kind in either case, with ps5 tried first: "PS5PS4"
// gives ps5. Only then does the fallback count. It comes back unchanged, as "weird" shows, and an
// empty one becomes ps5.
TEST(InferredKind, VersionHeaderThenHostTypeThenFallback) {
  struct Case {
    std::string headers, fallback, want;
  } cases[] = {
      {"device-discovery-protocol-version:00030010\nhost-type:PS4", "ps4", "ps5"},
      {"device-discovery-protocol-version:00020020\nhost-type:PS5", "ps5", "ps4"},
      {"device-discovery-protocol-version:00099999\nhost-type:ps4 pro", "ps5", "ps4"},
      {"host-type:PS5", "ps4", "ps5"},
      {"host-type:my-ps5-box", "", "ps5"},
      {"host-type:PS4", "ps5", "ps4"},
      {"host-type:PS5PS4", "ps4", "ps5"},
      {"host-type:XBOX", "ps4", "ps4"},
      {"host-type:XBOX", "", "ps5"},
      {"", "weird", "weird"},
      {"", "", "ps5"},
  };
  for (const auto& c : cases) {
    auto r = parse("HTTP/1.1 200 Ok\n" + c.headers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->InferredKind(c.fallback), c.want) << c.headers << " / " << c.fallback;
  }
}

// The first octet must lie in 1 to 223, which shuts out 0.x.x.x, multicast and the limited
// broadcast but lets loopback pass. A leading zero as in "010" is accepted here, while signs,
// spaces and the mapped IPv6 form are not.
TEST(IsUsableSourceIP, UnicastDottedQuadsOnly) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"192.168.1.20", true},
      {"1.0.0.0", true},
      {"223.255.255.255", true},
      {"127.0.0.1", true},
      {"010.1.1.1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"192.168.1", false},
      {"192.168.1.2.3", false},
      {"192.168.1.256", false},
      {"192.168..1", false},
      {"192.168.1.x", false},
      {"::ffff:192.168.1.2", false},
      {"", false},
      {"+1.2.3.4", false},
      {"1.2.3.4 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUsableSourceIP(c.ip), c.want) << c.ip;
}

TEST(IPSortKey, BigEndianOctetsOrZero) {
  struct Case {
    const char* ip;
    uint32_t want;
  } cases[] = {
      {"192.168.1.3", 0xC0A80103},
      {"192.168.1.20", 0xC0A80114},
      {"::ffff:10.0.0.1", 0x0A000001},
      {"255.255.255.255", 0xFFFFFFFF},
      {"2001:db8::1", 0},
      {"host", 0},
      {"", 0},
      {"1.2.3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IPSortKey(c.ip), c.want) << c.ip;
  EXPECT_LT(IPSortKey("192.168.1.3"), IPSortKey("192.168.1.20"));
}

// Only runningAppName and roundTripMs are left out when empty or 0. An empty hostID is still
// written.
TEST(ConsoleInfoJSON, WritesKeysInOrderAndOmitsEmptyOptionals) {
  ConsoleInfo full{"ABC", "Den", "192.168.1.20", "ps5", "ready", "Astro", 7};
  EXPECT_EQ(base::DumpJSON(ConsoleInfoToJSON(full)),
            R"({"hostID":"ABC","name":"Den","ip":"192.168.1.20","kind":"ps5","state":"ready",)"
            R"("runningAppName":"Astro","roundTripMs":7})");
  ConsoleInfo bare{"", "10.0.0.2", "10.0.0.2", "ps4", "standby", "", 0};
  EXPECT_EQ(base::DumpJSON(ConsoleInfoToJSON(bare)),
            R"({"hostID":"","name":"10.0.0.2","ip":"10.0.0.2","kind":"ps4","state":"standby"})");
  EXPECT_EQ(base::DumpJSON(ConsoleListToJSON({})), "[]");

  // The bare entry lacks two keys in its JSON, so equality also shows that missing keys decode to
  // "" and 0.
  auto back = ConsoleListFromJSON(ConsoleListToJSON({full, bare}));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], full);
  EXPECT_EQ((*back)[1], bare);
}

// Key names match in any case, unknown keys are skipped and null leaves the field at its default.
TEST(ConsoleInfoJSON, DecodesLooselyButRefusesWrongTypes) {
  auto j = base::ParseJSON(R"({"HOSTID":"a","Name":"b","extra":1,"roundTripMs":null})");
  ASSERT_TRUE(j.has_value());
  auto c = ConsoleInfoFromJSON(*j);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->HostID, "a");
  EXPECT_EQ(c->Name, "b");
  EXPECT_EQ(c->RoundTripMs, 0);

  for (const char* bad : {R"({"hostID":5})", R"({"roundTripMs":"7"})", R"({"roundTripMs":1.5})",
                          R"({"roundTripMs":18446744073709551615})", R"([1])", R"("x")"}) {
    auto v = base::ParseJSON(bad);
    // Each text must be valid JSON first, so that the refusal below comes from the decoder and not
    // from the parser.
    ASSERT_TRUE(v.has_value()) << bad;
    EXPECT_FALSE(ConsoleInfoFromJSON(*v).has_value()) << bad;
  }
  auto notList = base::ParseJSON(R"({"a":1})");
  EXPECT_FALSE(ConsoleListFromJSON(*notList).has_value());
  // A Json without a value counts as an empty list, unlike the object above, which is refused.
  auto nullList = ConsoleListFromJSON(base::Json());
  ASSERT_TRUE(nullList.has_value());
  EXPECT_TRUE(nullList->empty());
}

}  // namespace
}  // namespace tessaro::discovery
