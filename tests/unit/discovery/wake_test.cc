/*
 * Checks the two ways of waking a console: the WAKEUP datagram carrying a credential, and the
 * Wake-on-LAN magic packet with its list of destinations. A credential is read as hex text by
 * WakeupCredential and written in decimal by WakeupRequest, so both tests use 0x1a, which is 26. A
 * MAC goes from text through ParseMAC to six bytes, which BuildWOLMagicPacket repeats. The
 * functions are tested on values alone, and no packet is sent.
 */
#include "discovery/wake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro::discovery {
namespace {

// Surrounding blanks are trimmed and a zero byte ends the text, so "1a", zero, "zz" is 26 while a
// leading zero byte leaves nothing to read. Sixteen digits just fill 64 bits; the seventeen-digit
// row would be 2 to the power of 64 and is refused. Signs, "0x" and inner blanks are refused too.
TEST(WakeupCredential, AcceptsOneToSixteenHexDigits) {
  // The last row splits its literal in two because "\01" in one piece would be read as a single
  // octal escape.
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"00ff", 255},
      {"1a", 26},
      {"  1a\t", 26},
      {"DeadBeef", 0xDEADBEEF},
      {"FFFFFFFFFFFFFFFF", 18446744073709551615ull},
      {"0000000000000001", 1},
      {std::string("1a\0zz", 5), 26},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"10000000000000000", std::nullopt},
      {"0x1a", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1g", std::nullopt},
      {"12 34", std::nullopt},
      {"12_34", std::nullopt},
      {std::string("\0"
                   "1a",
                   3),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WakeupCredential(c.text), c.want) << c.text;
}

TEST(WakeupRequest, SendsTheCredentialInDecimal) {
  static const char kPS5[] =
      "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:26\n"
      "device-discovery-protocol-version:00030010\n";
  // The seven lines each end in one line feed, then the terminating zero,
  // which is part of the datagram.
  const std::string ps5(kPS5, sizeof kPS5);
  EXPECT_EQ(base::AsString(WakeupRequest("ps5", 26)), ps5);
  EXPECT_EQ(base::AsString(WakeupRequest("", 26)), ps5);

  // The largest 64-bit value must come out unsigned; through a signed type it would read -1.
  std::string ps4 = base::AsString(WakeupRequest("ps4", 18446744073709551615ull));
  EXPECT_NE(ps4.find("\nuser-credential:18446744073709551615\n"), std::string::npos);
  // The zero is appended as a char because a std::string built from a plain literal stops before
  // it.
  EXPECT_TRUE(ps4.ends_with(std::string("\ndevice-discovery-protocol-version:00020020\n") + '\0'));
  EXPECT_EQ(ps4.find('\r'), std::string::npos);
  // Credential 0 is a value like the others, so its line is written and not left out.
  EXPECT_NE(base::AsString(WakeupRequest("ps5", 0)).find("\nuser-credential:0\n"), std::string::npos);
}

// Colons, hyphens, dotted groups of four and bare digits give the same six bytes in either case,
// with blanks around them trimmed. FormatMAC writes just one form, upper case with colons.
TEST(ParseMAC, AcceptsTheFourSpellings) {
  const MAC want{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  for (const char* text : {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "aabb.ccdd.eeff", "AABBCCDDEEFF",
                           "  Aa:bB:cc:DD:ee:FF \n"}) {
    auto mac = ParseMAC(text);
    ASSERT_TRUE(mac.has_value()) << text;
    EXPECT_EQ(*mac, want) << text;
    EXPECT_EQ(FormatMAC(*mac), "AA:BB:CC:DD:EE:FF") << text;
  }
  // Bytes below 0x10 keep their leading zero: 0x02 becomes "02".
  EXPECT_EQ(FormatMAC({0x00, 0x1a, 0x02, 0x0b, 0xc0, 0x09}), "00:1A:02:0B:C0:09");
}

// Separators must not mix, and groups must have their full width and number.
TEST(ParseMAC, RefusesOtherShapesWithTheOriginalTextQuoted) {
  for (const char* text :
       {"aa:bb-cc:dd:ee:ff", "a:b:c:d:e:f", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00", "aa-bb-cc-dd-ee",
        "aabb.ccdd", "aab.bccd.deef", "aa:bb:cc:dd:ee:fg", "AABBCCDDEEF", "AABBCCDDEEFF00",
        "aa bb cc dd ee ff", "zzzzzzzzzzzz", "aa:bb:cc:dd:ee:", "::::::"}) {
    auto mac = ParseMAC(text);
    ASSERT_FALSE(mac.has_value()) << text;
    EXPECT_EQ(mac.error().Message(), std::string("无效 MAC 地址格式：\"") + text + "\"") << text;
  }
  // The message quotes the text before trimming, with the quote mark and the line feed escaped.
  auto quoted = ParseMAC(" a\"b\n ");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().Message(), "无效 MAC 地址格式：\" a\\\"b\\n \"");
  // Text that is empty after trimming gets its own message instead of an empty quotation.
  for (const char* empty : {"", "  \t\n"}) {
    auto mac = ParseMAC(empty);
    ASSERT_FALSE(mac.has_value());
    EXPECT_EQ(mac.error().Message(), "MAC 地址不能为空");
  }
}

// Six 0xFF bytes and 16 copies of 6 bytes make 102. The size is asserted first because the loops
// index up to 6 + 15 * 6 + 5 = 101.
TEST(BuildWOLMagicPacket, SyncBytesThenSixteenCopies) {
  const MAC mac{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
  base::Bytes p = BuildWOLMagicPacket(mac);
  ASSERT_EQ(p.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  for (int r = 0; r < 16; ++r) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[6 + r * 6 + i], mac[i]) << r << "/" << i;
  }
}

// An explicit broadcast comes first on ports 9 and 7, then the device on 9, then the /24
// broadcasts of device and local address on both ports, and last the limited broadcast on 9. The
// /24 entries appear only when no broadcast text was given; blanks count as none, but "bcast"
// counts as given. A repeated destination keeps its first place, so a shared /24 is listed once.
TEST(BuildWOLTargets, OrdersAndDeduplicatesDestinations) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string device, broadcast, local;
    V want;
  } cases[] = {
      {"device and local in one /24", "192.168.1.50", "", "192.168.1.10",
       V{"192.168.1.50:9", "192.168.1.255:9", "192.168.1.255:7", "255.255.255.255:9"}},
      {"explicit broadcast suppresses directed ones", "192.168.1.50", "192.168.1.255", "10.0.0.5",
       V{"192.168.1.255:9", "192.168.1.255:7", "192.168.1.50:9", "255.255.255.255:9"}},
      {"limited broadcast given", "", "255.255.255.255", "", V{"255.255.255.255:9", "255.255.255.255:7"}},
      {"public device is no target", "203.0.113.5", "", "10.0.0.5",
       V{"10.0.0.255:9", "10.0.0.255:7", "255.255.255.255:9"}},
      {"loopback device has no directed broadcast", "127.0.0.1", "", "",
       V{"127.0.0.1:9", "255.255.255.255:9"}},
      {"loopback local address adds nothing", "", "", "127.0.0.1", V{"255.255.255.255:9"}},
      {"everything empty", "", "", "", V{"255.255.255.255:9"}},
      {"device and local in different /24s", "10.1.2.3", "", "192.168.7.8",
       V{"10.1.2.3:9", "10.1.2.255:9", "10.1.2.255:7", "192.168.7.255:9", "192.168.7.255:7",
         "255.255.255.255:9"}},
      {"texts are trimmed and mapped forms written dotted", " ::ffff:192.168.1.50 ", " ", " 192.168.1.10\t",
       V{"192.168.1.50:9", "192.168.1.255:9", "192.168.1.255:7", "255.255.255.255:9"}},
      {"unparsable broadcast is ignored but still counts as given", "192.168.1.50", "bcast", "192.168.1.10",
       V{"192.168.1.50:9", "255.255.255.255:9"}},
      {"IPv6 inputs are no targets", "fd00::5", "ff02::1", "fd00::1", V{"255.255.255.255:9"}},
      {"device that is the broadcast itself", "192.168.1.255", "192.168.1.255", "",
       V{"192.168.1.255:9", "192.168.1.255:7", "255.255.255.255:9"}},
  };
  // Whole vectors are compared, so the order is checked as well as the content.
  for (const auto& c : cases) EXPECT_EQ(buildWOLTargets(c.device, c.broadcast, c.local), c.want) << c.name;
}

}  // namespace
}  // namespace tessaro::discovery
