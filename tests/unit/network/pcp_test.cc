#include "network/pcp.h"

#include <gtest/gtest.h>

#include <thread>

#include "network/udp.h"

namespace tessaro::network {
namespace {

using namespace std::chrono_literals;

const PCPNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The gateway's answer to a request, as RFC 6887 lays it out.
std::vector<uint8_t> answerTo(const std::vector<uint8_t>& req, uint8_t result, uint32_t lifetime,
                              uint16_t external, std::array<uint8_t, 4> ip) {
  std::vector<uint8_t> a(req);
  a[1] = 0x81;
  a[2] = 0;
  a[3] = result;
  for (int i = 0; i < 4; i++) a[4 + i] = uint8_t(lifetime >> (24 - 8 * i));
  for (int i = 8; i < 24; i++) a[i] = 0;  // epoch and reserved
  a[42] = uint8_t(external >> 8);
  a[43] = uint8_t(external);
  std::copy(ip.begin(), ip.end(), a.begin() + 56);
  return a;
}

TEST(PCP, MapRequestLayout) {
  PCPMapRequest r;
  r.clientIPv4 = {192, 168, 1, 20};
  r.lifetime = 3600;
  r.nonce = kNonce;
  r.internalPort = 49295;
  r.suggestedExternalPort = 49295;
  auto b = BuildPCPMapRequest(r);
  ASSERT_EQ(b.size(), 60u);
  const std::vector<uint8_t> head = {2, 1, 0, 0, 0, 0, 0x0e, 0x10, 0,   0,   0, 0,
                                     0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20};
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 24), head);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 24, b.begin() + 36),
            std::vector<uint8_t>(kNonce.begin(), kNonce.end()));
  EXPECT_EQ(b[36], 17);  // UDP
  EXPECT_EQ((b[40] << 8) | b[41], 49295);
  EXPECT_EQ((b[42] << 8) | b[43], 49295);
  EXPECT_EQ(b[54], 0xff);
  EXPECT_EQ(b[55], 0xff);
}

TEST(PCP, ResponsesAreReadAndStrangersRefused) {
  PCPMapRequest r;
  r.nonce = kNonce;
  r.internalPort = 40000;
  auto ok = answerTo(BuildPCPMapRequest(r), 0, 7200, 40001, {11, 0, 0, 7});
  auto parsed = ParsePCPMapResponse(ok);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->resultCode, 0);
  EXPECT_EQ(parsed->lifetime, 7200u);
  EXPECT_EQ(parsed->nonce, kNonce);
  EXPECT_EQ(parsed->internalPort, 40000);
  EXPECT_EQ(parsed->externalPort, 40001);
  EXPECT_EQ(parsed->externalIP, "11.0.0.7");

  auto shortOne = ok;
  shortOne.pop_back();
  auto request = BuildPCPMapRequest(r);  // no response bit
  auto v1 = ok;
  v1[0] = 1;
  for (const auto& bad : {shortOne, request, v1, std::vector<uint8_t>{}})
    EXPECT_FALSE(ParsePCPMapResponse(bad));
  EXPECT_EQ(PCPResultText(2), "NOT_AUTHORIZED");
  EXPECT_EQ(PCPResultText(200), "结果码 200");
}

// One exchange on loopback: a wrong nonce is ignored, a refusal is final.
TEST(PCP, ExchangeWaitsForItsOwnAnswer) {
  auto ctx = base::Context::Background();
  auto gw = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(gw);
  uint8_t result = 0;
  auto serve = [&] {
    std::array<uint8_t, 1100> buf;
    auto d = gw->RecvFrom(*ctx, buf, 3s);
    if (!d) return;
    std::vector<uint8_t> req(buf.begin(), buf.begin() + long(d->size));
    auto stranger = answerTo(req, 0, 3600, 1, {1, 1, 1, 1});
    stranger[24] ^= 0xff;
    (void)gw->SendTo(stranger, d->from);
    (void)gw->SendTo(answerTo(req, result, 3600, 49295, {11, 0, 0, 7}), d->from);
  };
  std::thread t(serve);
  std::string problem;
  auto m = MapWithPCP(*ctx, "127.0.0.1", "127.0.0.1", 49295, 49295, 3600, kNonce, &problem, 2s,
                      gw->LocalAddr().port);
  t.join();
  ASSERT_TRUE(m) << problem;
  EXPECT_EQ(m->Protocol, "PCP");
  EXPECT_EQ(m->ExternalPort, 49295);
  EXPECT_EQ(m->ExternalIPv4, "11.0.0.7");
  EXPECT_EQ(m->LeaseSeconds, 3600);

  result = 2;
  std::thread t2(serve);
  m = MapWithPCP(*ctx, "127.0.0.1", "127.0.0.1", 49295, 49295, 3600, kNonce, &problem, 2s,
                 gw->LocalAddr().port);
  t2.join();
  EXPECT_FALSE(m);
  EXPECT_NE(problem.find("NOT_AUTHORIZED"), std::string::npos) << problem;
}

// What the gateway claims is checked: an address it should not name is no
// outside address, and a lifetime is kept only up to what was asked.
TEST(PCP, FalseAddressesAndHugeLifetimesAreNotTaken) {
  struct Case {
    std::array<uint8_t, 16> ip;
    uint32_t lifetime;
    const char* wantIP;
    int wantLease;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 11, 0, 0, 7}, 0xFFFFFFF0u, "11.0.0.7", 3600},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 3600, "", 3600},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255}, 0x80000000u, "", 3600},
      {{}, 600, "", 600},  // "::" where the IPv4-mapped address belongs
  };
  auto ctx = base::Context::Background();
  auto gw = ListenUDP4(*ctx, "127.0.0.1:0");
  ASSERT_TRUE(gw);
  for (const auto& c : cases) {
    std::thread t([&] {
      std::array<uint8_t, 1100> buf;
      auto d = gw->RecvFrom(*ctx, buf, 3s);
      if (!d) return;
      auto a = answerTo({buf.begin(), buf.begin() + long(d->size)}, 0, c.lifetime, 49295, {0, 0, 0, 0});
      std::copy(c.ip.begin(), c.ip.end(), a.begin() + 44);
      (void)gw->SendTo(a, d->from);
    });
    std::string problem;
    auto m = MapWithPCP(*ctx, "127.0.0.1", "127.0.0.1", 49295, 49295, 3600, kNonce, &problem, 2s,
                        gw->LocalAddr().port);
    t.join();
    ASSERT_TRUE(m) << problem;
    EXPECT_EQ(m->ExternalIPv4, c.wantIP);
    EXPECT_EQ(m->LeaseSeconds, c.wantLease);
  }
}

TEST(GatewayRoute, DefaultGatewayFromTheRouteTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0047A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0147A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_EQ(defaultGatewayFromRouteTable(table, ""), "192.168.1.1");
  EXPECT_EQ(defaultGatewayFromRouteTable(table, "eth0"), "192.168.71.1");
  EXPECT_EQ(defaultGatewayFromRouteTable(table, "tun0"), "");
  EXPECT_EQ(defaultGatewayFromRouteTable("garbage\nx 00000000 zz\n", ""), "");
}

}  // namespace
}  // namespace tessaro::network
