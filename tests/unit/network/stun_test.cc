#include "network/stun.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaro::network {
namespace {

const STUNTransactionID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Builds a binding response: header bytes, then attributes as given.
struct Packet {
  std::vector<uint8_t> b;
  explicit Packet(uint8_t t0 = 0x01, uint8_t t1 = 0x01, const STUNTransactionID& tx = kTx) {
    b = {t0, t1, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    for (uint8_t x : tx) b.push_back(x);
  }
  Packet& attr(uint16_t type, std::vector<uint8_t> value, size_t declared = SIZE_MAX) {
    size_t len = declared == SIZE_MAX ? value.size() : declared;
    b.push_back(uint8_t(type >> 8));
    b.push_back(uint8_t(type));
    b.push_back(uint8_t(len >> 8));
    b.push_back(uint8_t(len));
    for (uint8_t x : value) b.push_back(x);
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  // MAPPED-ADDRESS value in the clear.
  Packet& mapped(uint8_t a, uint8_t b2, uint8_t c, uint8_t d, uint16_t port, uint8_t family = 1) {
    return attr(0x0001, {0, family, uint8_t(port >> 8), uint8_t(port), a, b2, c, d});
  }
  // XOR-MAPPED-ADDRESS for the given clear address and port.
  Packet& xmapped(uint8_t a, uint8_t b2, uint8_t c, uint8_t d, uint16_t port, uint8_t family = 1) {
    uint16_t xp = port ^ 0x2112;
    return attr(0x0020, {0, family, uint8_t(xp >> 8), uint8_t(xp), uint8_t(a ^ 0x21), uint8_t(b2 ^ 0x12),
                         uint8_t(c ^ 0xA4), uint8_t(d ^ 0x42)});
  }
};

TEST(STUNRequest, TwentyBytesWithCookieAndRandomTransaction) {
  auto r1 = BuildSTUNBindingRequest();
  auto r2 = BuildSTUNBindingRequest();
  ASSERT_EQ(r1.packet.size(), 20u);
  const uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_TRUE(std::equal(head, head + 8, r1.packet.begin()));
  EXPECT_TRUE(std::equal(r1.transactionID.begin(), r1.transactionID.end(), r1.packet.begin() + 8));
  EXPECT_NE(r1.transactionID, r2.transactionID);
}

TEST(STUNResponse, ParseTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    std::optional<std::pair<std::string, uint16_t>> want;
  };
  STUNTransactionID otherTx = kTx;
  otherTx[11] ^= 1;
  auto truncated = Packet().b;
  truncated.resize(19);
  auto longAttr = Packet().mapped(10, 0, 0, 1, 1000).attr(0x0020, {0, 1, 0, 0}, 200).b;
  const std::vector<Case> cases = {
      {"XOR-MAPPED-ADDRESS", Packet().xmapped(203, 0, 113, 5, 40000).b, {{"203.0.113.5", 40000}}},
      {"MAPPED then XOR-MAPPED gives the XOR value",
       Packet().mapped(1, 1, 1, 1, 1).xmapped(203, 0, 113, 5, 40000).b,
       {{"203.0.113.5", 40000}}},
      {"first XOR-MAPPED wins", Packet().xmapped(2, 2, 2, 2, 2).xmapped(3, 3, 3, 3, 3).b, {{"2.2.2.2", 2}}},
      {"two MAPPED give the second",
       Packet().mapped(1, 1, 1, 1, 1).mapped(9, 9, 9, 9, 9).b,
       {{"9.9.9.9", 9}}},
      {"transaction ID off by one byte", Packet(0x01, 0x01, otherTx).xmapped(1, 2, 3, 4, 5).b, std::nullopt},
      {"19 bytes", truncated, std::nullopt},
      {"binding error response", Packet(0x01, 0x11).xmapped(1, 2, 3, 4, 5).b, std::nullopt},
      {"binding request", Packet(0x00, 0x01).xmapped(1, 2, 3, 4, 5).b, std::nullopt},
      {"IPv6 XOR-MAPPED is skipped and the walk goes on",
       Packet().attr(0x0020, std::vector<uint8_t>(20, 0x02)).mapped(5, 6, 7, 8, 9).b,
       {{"5.6.7.8", 9}}},
      {"family 2 in a long value is skipped",
       Packet().xmapped(1, 1, 1, 1, 1, 2).mapped(5, 6, 7, 8, 9).b,
       {{"5.6.7.8", 9}}},
      {"declared length past the end stops the walk, earlier MAPPED kept", longAttr, {{"10.0.0.1", 1000}}},
      {"a value shorter than 8 bytes is not an address", Packet().attr(0x0020, {0, 1, 0, 0, 0, 0, 0}).b,
       std::nullopt},
      {"length 5 attribute is followed 12 bytes on",
       Packet().attr(0x8022, {1, 2, 3, 4, 5}).xmapped(4, 3, 2, 1, 7).b,
       {{"4.3.2.1", 7}}},
      {"bare header", Packet().b, std::nullopt},
      {"trailing partial attribute header",
       [] {
         auto b = Packet().mapped(7, 7, 7, 7, 7).b;
         b.push_back(0);
         b.push_back(0x20);
         return b;
       }(),
       {{"7.7.7.7", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseSTUNMappedAddress(c.packet, kTx);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->ip, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
}

// The length field of the header is not checked, nor the cookie.
TEST(STUNResponse, HeaderLengthAndCookieAreIgnored) {
  auto b = Packet().xmapped(8, 8, 4, 4, 3478).b;
  b[2] = 0xff;
  b[3] = 0xff;
  b[4] = 0;
  auto got = ParseSTUNMappedAddress(b, kTx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ip, "8.8.4.4");
}

}  // namespace
}  // namespace tessaro::network
