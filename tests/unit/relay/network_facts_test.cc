// The addresses a phone is given, from the relay's network facts.
#include "relay/network_facts.h"

#include <gtest/gtest.h>

namespace tessaro::relay {
namespace {

constexpr uint16_t kPort = 40123;

TEST(AdvertisedEndpointsTest, FactsDecideWhichPublicAddressesArePaired) {
  using E = profile::Endpoint;
  const std::string ext = "203.0.113.7";
  struct Case {
    const char* name;
    NetworkFacts f;
    std::string custom;
    bool loopback;
    std::vector<E> want;
  } cases[] = {
      {"loopback",
       {.lanIPv4 = "192.168.1.5", .externalIPv4 = ext},
       "",
       true,
       {{"::1", kPort, "ipv6"}, {"127.0.0.1", kPort, "lanIPv4"}}},
      {"LAN and IPv6 only",
       {.lanIPv4 = "192.168.1.5", .globalIPv6s = {"2408::1", "2408::2"}},
       "",
       false,
       {{"2408::1", kPort, "ipv6"}, {"2408::2", kPort, "ipv6"}, {"192.168.1.5", kPort, "lanIPv4"}}},
      {"STUN alone: the port it saw",
       {.externalIPv4 = ext, .stunExternalPort = 40001},
       "",
       false,
       {{ext, 40001, "externalIPv4"}}},
      {"mapping on the relay's own port, STUN agrees",
       {.externalIPv4 = ext, .stunExternalPort = kPort, .upnpIPv4Mapped = true},
       "",
       false,
       {{ext, kPort, "externalIPv4"}}},
      {"mapping on another port: both",
       {.externalIPv4 = ext, .stunExternalPort = 40001, .upnpIPv4Mapped = true, .mappedExternalPort = 50000},
       "",
       false,
       {{ext, 40001, "externalIPv4"}, {ext, 50000, "externalIPv4"}}},
      {"double NAT: the mapping is of the inner router only",
       {.externalIPv4 = ext, .stunExternalPort = 40001, .isDoubleNAT = true, .upnpIPv4Mapped = true},
       "",
       false,
       {{ext, 40001, "externalIPv4"}}},
      {"no STUN answer: the router's address at the mapped port",
       {.externalIPv4 = ext, .upnpIPv4Mapped = true, .mappedExternalPort = 50000},
       "",
       false,
       {{ext, 50000, "externalIPv4"}}},
      {"custom host between public and LAN",
       {.lanIPv4 = "192.168.1.5", .globalIPv6s = {"2408::1"}, .externalIPv4 = ext, .stunExternalPort = 40001},
       "home.example.org",
       false,
       {{"2408::1", kPort, "ipv6"},
        {ext, 40001, "externalIPv4"},
        {"home.example.org", kPort, "custom"},
        {"192.168.1.5", kPort, "lanIPv4"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AdvertisedEndpoints(c.f, kPort, c.custom, c.loopback), c.want) << c.name;
}

}  // namespace
}  // namespace tessaro::relay
