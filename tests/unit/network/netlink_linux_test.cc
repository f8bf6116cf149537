#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "network/netlink.h"

namespace tessaro::network {
namespace {

// Appends one RTM_NEWADDR message with the given attributes to `buf`.
struct Dump {
  std::vector<uint8_t> buf;

  template <typename T>
  void put(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    for (size_t i = 0; i < sizeof(T); i++) buf.push_back(p[i]);
  }
  void align() {
    while (buf.size() % 4) buf.push_back(0);
  }
  Dump& addr(unsigned index, uint8_t family, uint8_t flags8,
             std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs) {
    size_t start = buf.size();
    nlmsghdr h{};
    h.nlmsg_type = RTM_NEWADDR;
    put(h);
    ifaddrmsg m{};
    m.ifa_family = family;
    m.ifa_flags = flags8;
    m.ifa_index = index;
    put(m);
    align();
    for (const auto& [type, value] : attrs) {
      rtattr a{};
      a.rta_type = type;
      a.rta_len = uint16_t(RTA_LENGTH(value.size()));
      put(a);
      for (auto b : value) buf.push_back(b);
      align();
    }
    uint32_t len = uint32_t(buf.size() - start);
    std::memcpy(buf.data() + start, &len, 4);
    return *this;
  }
  Dump& done() {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(4);
    h.nlmsg_type = NLMSG_DONE;
    put(h);
    put(uint32_t(0));
    return *this;
  }
};

std::vector<uint8_t> v6(std::initializer_list<uint8_t> head, uint8_t last) {
  std::vector<uint8_t> b(16, 0);
  std::copy(head.begin(), head.end(), b.begin());
  b[15] = last;
  return b;
}
std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(NetlinkDump, ReadsAddressesAndThirtyTwoBitFlags) {
  Dump d;
  d.addr(2, AF_INET6, 0x40, {{IFA_ADDRESS, v6({0x20, 0x01, 0x0d, 0xb8}, 1)}})
      .addr(2, AF_INET6, 0x00, {{IFA_ADDRESS, v6({0x20, 0x01, 0x0d, 0xb8}, 2)}, {IFA_FLAGS, u32(0x220)}})
      .addr(3, AF_INET6, 0x00,
            {{IFA_ADDRESS, v6({0x20, 0x01, 0x0d, 0xb8}, 9)}, {IFA_LOCAL, v6({0x20, 0x01, 0x0d, 0xb8}, 3)}})
      .addr(4, AF_INET, 0x00, {{IFA_ADDRESS, {10, 0, 0, 1}}})
      .done();
  IPv6AddressFlags out;
  bool failed = false;
  EXPECT_FALSE(parseAddressDumpChunk(d.buf, out, failed));
  EXPECT_FALSE(failed);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[2]["2001:db8::1"], 0x40u);
  EXPECT_EQ(out[2]["2001:db8::2"], 0x220u);
  EXPECT_EQ(out[3].count("2001:db8::3"), 1u);  // the local end of a point-to-point link
  EXPECT_EQ(out[3].count("2001:db8::9"), 0u);
}

// Whatever the kernel (or a corrupted buffer) hands over, the reader stays in
// bounds and stops at what it cannot read.
TEST(NetlinkDump, DamagedBuffersAreCutNotOverread) {
  Dump good;
  good.addr(2, AF_INET6, 0, {{IFA_ADDRESS, v6({0x20, 0x01}, 7)}});
  for (size_t cut = 0; cut < good.buf.size(); cut++) {
    std::vector<uint8_t> part(good.buf.begin(), good.buf.begin() + long(cut));
    IPv6AddressFlags out;
    bool failed = false;
    EXPECT_TRUE(parseAddressDumpChunk(part, out, failed)) << cut;
    EXPECT_TRUE(out.empty()) << cut;
  }
  Dump lying = good;
  uint32_t huge = 0xffffff;
  std::memcpy(lying.buf.data(), &huge, 4);
  IPv6AddressFlags out;
  bool failed = false;
  EXPECT_TRUE(parseAddressDumpChunk(lying.buf, out, failed));
  EXPECT_TRUE(out.empty());
  Dump badAttr;
  badAttr.addr(2, AF_INET6, 0, {{IFA_ADDRESS, v6({0x20, 0x01}, 7)}});
  badAttr.buf[sizeof(nlmsghdr) + NLMSG_ALIGN(sizeof(ifaddrmsg))] = 0xff;  // attribute length past the message
  EXPECT_TRUE(parseAddressDumpChunk(badAttr.buf, out, failed));
  EXPECT_TRUE(out.empty());

  nlmsghdr err{};
  err.nlmsg_len = sizeof(nlmsghdr);
  err.nlmsg_type = NLMSG_ERROR;
  std::vector<uint8_t> e(sizeof(err));
  std::memcpy(e.data(), &err, sizeof(err));
  EXPECT_FALSE(parseAddressDumpChunk(e, out, failed));
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace tessaro::network
