// Linux's side of the interface snapshots: the netlink IPv6 flags and the
// host's own interface list.
#include <gtest/gtest.h>

#include "network/interfaces.h"
#include "network/netlink.h"

namespace tessaro::network {
namespace {

TEST(LinuxFlags, MapOntoIn6Word) {
  EXPECT_EQ(in6FlagsFromLinux(0x01), kIn6Temporary);   // IFA_F_TEMPORARY
  EXPECT_EQ(in6FlagsFromLinux(0x08), kIn6Duplicated);  // IFA_F_DADFAILED
  EXPECT_EQ(in6FlagsFromLinux(0x20), kIn6Deprecated);  // IFA_F_DEPRECATED
  EXPECT_EQ(in6FlagsFromLinux(0x40), kIn6Tentative);   // IFA_F_TENTATIVE
  // Permanent, no-DAD, managed-temporary and no-prefix-route addresses are ordinary.
  EXPECT_EQ(in6FlagsFromLinux(0x80 | 0x02 | 0x100 | 0x200), 0u);
}

// The real host always has a loopback interface with 127.0.0.1 (no traffic).
TEST(HostSnapshots, LoopbackIsListed) {
  auto ifs = collectInterfaceSnapshots();
  ASSERT_TRUE(ifs) << ifs.error().Message();
  bool found = false;
  for (const auto& i : *ifs) {
    if ((i.Flags & kIfaceLoopback) && ifaceHasIP(i, "127.0.0.1")) found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(dumpIPv6AddressFlags().has_value());
}

}  // namespace
}  // namespace tessaro::network
