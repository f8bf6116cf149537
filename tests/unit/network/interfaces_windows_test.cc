// The interface snapshots from GetAdaptersAddresses, run under Wine (in a
// namespace with loopback alone): the adapter list and the mapping of the
// IPv6 address states. The selection rules on the snapshots are the same
// code on every system and are tested in interfaces_test.cc.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "network/interfaces.h"
#include "network/socket_sys.h"

namespace tessaro::network {
namespace {

TEST(WindowsInterfaces, AddressStatesMapOntoIn6Word) {
  struct Case {
    int dad, suffix;
    uint32_t want;
  } cases[] = {
      {IpDadStatePreferred, IpSuffixOriginLinkLayerAddress, 0},
      {IpDadStatePreferred, IpSuffixOriginRandom, kIn6Temporary},
      {IpDadStateTentative, IpSuffixOriginOther, kIn6Tentative},
      {IpDadStateDuplicate, IpSuffixOriginOther, kIn6Duplicated},
      {IpDadStateDeprecated, IpSuffixOriginRandom, kIn6Deprecated | kIn6Temporary},
      {IpDadStateInvalid, IpSuffixOriginManual, kIn6Detached},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in6FlagsFromWindows(c.dad, c.suffix), c.want) << c.dad << "/" << c.suffix;
  // Every state but "preferred" keeps an address from being listened on.
  for (int dad : {IpDadStateTentative, IpDadStateDuplicate, IpDadStateDeprecated, IpDadStateInvalid}) {
    EXPECT_NE(in6FlagsFromWindows(dad, IpSuffixOriginOther) & kIn6Unusable, 0u) << dad;
  }
}

// Every host has a loopback adapter with 127.0.0.1 (no traffic).
TEST(WindowsInterfaces, LoopbackAdapterIsListed) {
  auto ifs = collectInterfaceSnapshots();
  ASSERT_TRUE(ifs) << ifs.error().Message();
  bool found = false;
  for (const auto& i : *ifs) {
    if ((i.Flags & kIfaceLoopback) && ifaceHasIP(i, "127.0.0.1")) {
      found = true;
      EXPECT_FALSE(i.Name.empty());
      for (const auto& a : i.IPs) {
        if (a.Addr.Is4()) {
          ASSERT_EQ(a.Mask.size(), 4u);
          EXPECT_EQ(a.Mask[0], 0xff);  // 127.0.0.0/8
        }
      }
    }
  }
  EXPECT_TRUE(found);
  // A loopback-only host has no LAN address to offer.
  EXPECT_FALSE(selectActiveLANIPv4(*ifs, "", "", "").has_value());
}

// An adapter is found by the name the interface list gives it (its
// friendly name), as multicast discovery asks for it, and by its system name.
TEST(WindowsInterfaces, EveryListedAdapterHasItsIndexByItsName) {
  auto ifs = collectInterfaceSnapshots();
  ASSERT_TRUE(ifs) << ifs.error().Message();
  ASSERT_FALSE(ifs->empty());
  std::vector<unsigned char> buf(64 * 1024);
  ULONG size = static_cast<ULONG>(buf.size());
  ASSERT_EQ(
      GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size),
      static_cast<ULONG>(NO_ERROR));
  for (const auto& i : *ifs) {
    unsigned index = sys::InterfaceIndex(i.Name);
    EXPECT_NE(index, 0u) << i.Name;
    bool matches = false;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      if (a->IfIndex == index || a->Ipv6IfIndex == index) matches = true;
    }
    EXPECT_TRUE(matches) << i.Name << " -> " << index;
    std::string system = sys::InterfaceName(index);
    if (!system.empty()) {
      EXPECT_EQ(sys::InterfaceIndex(system), index) << system;
    }
  }
  EXPECT_EQ(sys::InterfaceIndex("no such adapter"), 0u);
}

}  // namespace
}  // namespace tessaro::network
