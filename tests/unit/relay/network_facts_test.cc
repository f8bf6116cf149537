// The addresses a phone is given, from the relay's network facts.
#include "relay/controlplane/network_facts.h"

#include <gtest/gtest.h>

namespace tessaro::relay {
namespace {

constexpr uint16_t kPort = 40123;
constexpr const char* kExt = "203.0.113.7";

TEST(AdvertisedEndpointsTest, FactsDecideWhichPublicAddressesArePaired) {
  using E = profile::Endpoint;
  const std::string ext = kExt;
  struct Case {
    const char* name;
    void (*set)(NetworkFacts&);
    std::string custom;
    bool loopback;
    std::vector<E> want;
  } cases[] = {
      {"loopback",
       [](NetworkFacts& f) {
         f.lanIPv4 = "192.168.1.5";
         f.externalIPv4 = kExt;
       },
       "",
       true,
       {{"::1", kPort, "ipv6"}, {"127.0.0.1", kPort, "lanIPv4"}}},
      {"LAN and IPv6 only",
       [](NetworkFacts& f) {
         f.lanIPv4 = "192.168.1.5";
         f.globalIPv6s = {"2408::1", "2408::2"};
       },
       "",
       false,
       {{"2408::1", kPort, "ipv6"}, {"2408::2", kPort, "ipv6"}, {"192.168.1.5", kPort, "lanIPv4"}}},
      {"STUN alone: the port it saw",
       [](NetworkFacts& f) {
         f.externalIPv4 = kExt;
         f.stunExternalPort = 40001;
       },
       "",
       false,
       {{ext, 40001, "externalIPv4"}}},
      {"mapping on the relay's own port, STUN agrees",
       [](NetworkFacts& f) {
         f.externalIPv4 = kExt;
         f.stunExternalPort = kPort;
         f.upnpIPv4Mapped = true;
       },
       "",
       false,
       {{ext, kPort, "externalIPv4"}}},
      {"mapping on another port: both",
       [](NetworkFacts& f) {
         f.externalIPv4 = kExt;
         f.stunExternalPort = 40001;
         f.upnpIPv4Mapped = true;
         f.mappedExternalPort = 50000;
       },
       "",
       false,
       {{ext, 40001, "externalIPv4"}, {ext, 50000, "externalIPv4"}}},
      {"double NAT: the mapping is of the inner router only",
       [](NetworkFacts& f) {
         f.externalIPv4 = kExt;
         f.stunExternalPort = 40001;
         f.isDoubleNAT = true;
         f.upnpIPv4Mapped = true;
       },
       "",
       false,
       {{ext, 40001, "externalIPv4"}}},
      {"no STUN answer: the router's address at the mapped port",
       [](NetworkFacts& f) {
         f.externalIPv4 = kExt;
         f.upnpIPv4Mapped = true;
         f.mappedExternalPort = 50000;
       },
       "",
       false,
       {{ext, 50000, "externalIPv4"}}},
      {"custom host between public and LAN",
       [](NetworkFacts& f) {
         f.lanIPv4 = "192.168.1.5";
         f.globalIPv6s = {"2408::1"};
         f.externalIPv4 = kExt;
         f.stunExternalPort = 40001;
       },
       "home.example.org",
       false,
       {{"2408::1", kPort, "ipv6"},
        {ext, 40001, "externalIPv4"},
        {"home.example.org", kPort, "custom"},
        {"192.168.1.5", kPort, "lanIPv4"}}},
  };
  for (const auto& c : cases) {
    NetworkFacts f;
    c.set(f);
    EXPECT_EQ(AdvertisedEndpoints(f, kPort, c.custom, c.loopback), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessaro::relay
