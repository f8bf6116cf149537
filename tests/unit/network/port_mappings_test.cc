#include "network/port_mappings.h"

#include <gtest/gtest.h>

namespace tessaro::network {
namespace {

using namespace std::chrono_literals;

// A keeper whose network operations are scripted and counted.
struct Script {
  bool mappingRenews = true;
  bool pinholeRenews = true;
  int mappingCalls = 0;
  int pinholeCalls = 0;
  std::vector<HeldMappings> removed;

  PortMappingKeeper::Ops ops() {
    PortMappingKeeper::Ops o;
    o.renewUPnP = [this](const base::Context&, const UPnPMapping&, std::string* problem) {
      mappingCalls++;
      if (!mappingRenews) *problem = "UPnP AddPortMapping 被路由器拒绝（错误码 718）";
      return mappingRenews;
    };
    o.renewPinhole = [this](const base::Context&, const UPnPPinhole&, std::string* problem) {
      pinholeCalls++;
      if (!pinholeRenews) *problem = "gone";
      return pinholeRenews;
    };
    o.remove = [this](const base::Context&, const HeldMappings& h) { removed.push_back(h); };
    return o;
  }
};

HeldMappings upnpHeld(int lease) {
  HeldMappings h;
  h.UPnP =
      UPnPMapping{"urn:x:WANIPConnection:2", "http://192.168.1.1/ctl", 49311, 49295, "192.168.1.20", lease};
  h.Pinholes.push_back(
      {"urn:x:WANIPv6FirewallControl:1", "http://[2001:db8::1]/fw", "2001:db8::5", "7", 3600});
  return h;
}

TEST(PortMappingKeeper, LeasesAreRenewedAtHalfTimeSessionOrNot) {
  Script script;
  PortMappingKeeper keeper(script.ops());
  auto t0 = base::MonoNow();
  auto ctx = base::Context::Background();
  std::vector<std::string> problems;
  keeper.Adopt(upnpHeld(3600), t0);
  EXPECT_EQ(keeper.Held().Protocol(), "UPnP");
  EXPECT_EQ(keeper.Held().ExternalPort(), 49311);
  EXPECT_FALSE(keeper.RenewalDue(t0 + 1799s));
  EXPECT_TRUE(keeper.RenewalDue(t0 + 1800s));
  EXPECT_TRUE(keeper.RenewDue(*ctx, t0 + 1800s, problems));
  EXPECT_EQ(script.mappingCalls, 1);
  EXPECT_EQ(script.pinholeCalls, 1);
  EXPECT_FALSE(keeper.RenewalDue(t0 + 3599s));
  EXPECT_TRUE(keeper.RenewalDue(t0 + 3600s));

  // The router gave the port away: the mapping is dropped and the caller
  // told to run a new round; a refused pinhole goes as well.
  script.mappingRenews = false;
  script.pinholeRenews = false;
  EXPECT_FALSE(keeper.RenewDue(*ctx, t0 + 3600s, problems));
  EXPECT_EQ(problems.size(), 2u);
  EXPECT_TRUE(keeper.Held().Empty());
  EXPECT_FALSE(keeper.RenewalDue(t0 + 10000s));
}

TEST(PortMappingKeeper, PermanentLeasesAreNeverRenewedAndEverythingIsRemovedOnStop) {
  Script script;
  PortMappingKeeper keeper(script.ops());
  auto t0 = base::MonoNow();
  auto held = upnpHeld(0);
  held.Pinholes.clear();
  keeper.Adopt(held, t0);
  EXPECT_FALSE(keeper.RenewalDue(t0 + 100000s));
  keeper.RemoveAll(*base::Context::Background());
  ASSERT_EQ(script.removed.size(), 1u);
  EXPECT_EQ(script.removed[0].UPnP->ExternalPort, 49311);
  EXPECT_TRUE(keeper.Held().Empty());
  keeper.RemoveAll(*base::Context::Background());
  EXPECT_EQ(script.removed.size(), 1u);  // nothing held, nothing asked
}

}  // namespace
}  // namespace tessaro::network
