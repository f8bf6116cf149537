// The NAT-PMP messages of RFC 6886 that the Windows form sends and reads:
// the request layouts, and which answers are read and which refused.
#include "network/natpmp.h"

#include <gtest/gtest.h>

namespace tessaro::network {
namespace {

TEST(NATPMPMessages, RequestLayouts) {
  EXPECT_EQ(BuildNATPMPPublicAddressRequest(), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(BuildNATPMPMapRequest(49295, 49296, 7200),
            (std::vector<uint8_t>{0, 1, 0, 0, 0xc0, 0x8f, 0xc0, 0x90, 0, 0, 0x1c, 0x20}));
  // Lifetime 0 removes the mapping.
  EXPECT_EQ(BuildNATPMPMapRequest(1, 0, 0), (std::vector<uint8_t>{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(NATPMPMessages, AnswersAreReadAndOthersRefused) {
  const std::vector<uint8_t> address = {0, 128, 0, 0, 0, 0, 0x12, 0x34, 203, 0, 113, 9};
  const std::vector<uint8_t> mapping = {0, 129, 0, 0, 0, 0, 0, 5, 0xc0, 0x8f, 0xc0, 0x90, 0, 0, 0x1c, 0x20};
  auto a = ParseNATPMPResponse(address);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->opcode, kNATPMPOpPublicAddress);
  EXPECT_EQ(a->resultCode, 0);
  EXPECT_EQ(a->epoch, 0x1234u);
  EXPECT_EQ(a->publicAddress, (std::array<uint8_t, 4>{203, 0, 113, 9}));
  auto m = ParseNATPMPResponse(mapping);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, kNATPMPOpMapUDP);
  EXPECT_EQ(m->internalPort, 49295);
  EXPECT_EQ(m->mappedPort, 49296);
  EXPECT_EQ(m->lifetime, 7200u);

  std::vector<uint8_t> refused = mapping;
  refused[3] = 2;
  auto r = ParseNATPMPResponse(refused);
  ASSERT_TRUE(r);
  EXPECT_EQ(NATPMPResultText(r->resultCode), "NOT_AUTHORIZED");
  EXPECT_EQ(NATPMPResultText(77), "结果码 77");

  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  };
  const Case strangers[] = {
      {"empty", {}},
      {"a request, not an answer", {0, 1, 0, 0, 0xc0, 0x8f, 0xc0, 0x90, 0, 0, 0x1c, 0x20}},
      {"version 2 (PCP)", {2, 128, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"mapping answer cut to 12 bytes", std::vector<uint8_t>(mapping.begin(), mapping.begin() + 12)},
      {"address answer cut to 11 bytes", std::vector<uint8_t>(address.begin(), address.begin() + 11)},
      {"TCP mapping answer", {0, 130, 0, 0, 0, 0, 0, 5, 0xc0, 0x8f, 0xc0, 0x90, 0, 0, 0x1c, 0x20}},
  };
  for (const Case& c : strangers) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseNATPMPResponse(c.datagram));
  }
}

}  // namespace
}  // namespace tessaro::network
