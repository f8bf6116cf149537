#include "protocol/status_fit.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "protocol/packets.h"
#include "protocol/seal.h"

namespace tessaro::protocol {
namespace {

base::Json host(int n, size_t nameBytes) {
  base::Json j = base::Json::object();
  j["hostID"] = "HOST" + std::to_string(n);
  j["name"] = std::string(nameBytes, 'n');
  j["ip"] = "192.168.1." + std::to_string(n);
  j["kind"] = "ps5";
  j["state"] = "ready";
  return j;
}

// Every list at the bound the relay keeps: six IPv6 addresses, 32 consoles
// with long names, a full health digest.
Status fullStatus() {
  Status s;
  s.Name = "客厅的基站";
  s.Port = 49295;
  s.LANIPv4 = "192.168.1.20";
  for (int i = 0; i < 6; ++i)
    s.GlobalIPv6s.push_back("2001:db8:1234:5678:9abc:def0:1234:56" + std::to_string(10 + i));
  s.ExternalIPv4 = "203.0.113.7";
  for (int i = 1; i <= 32; ++i) s.Hosts.push_back(host(i, 192));
  s.RelayVersion = "3.2.0";
  s.Capabilities = 0x7F;
  HealthDigest d;
  d.Version = 1;
  d.Platform = "linux";
  d.NAT = "fullCone";
  d.RouterModel = std::string(40, 'm');
  d.PS5Count = 32;
  d.PS5States.assign(32, "standby");
  s.Health = d;
  return s;
}

TEST(FitStatus, KeepsOwnFieldsThenIPv6ThenHealthThenAPrefixOfTheHosts) {
  Status full = fullStatus();
  size_t whole = EncodeStatusJSON(full).size();
  Status core = full;
  core.GlobalIPv6s.clear();
  core.Health.reset();
  core.Hosts.clear();
  size_t coreSize = EncodeStatusJSON(core).size();
  Status withV6 = full;
  withV6.Health.reset();
  withV6.Hosts.clear();
  size_t v6Size = EncodeStatusJSON(withV6).size();
  Status noHosts = full;
  noHosts.Hosts.clear();
  size_t noHostsSize = EncodeStatusJSON(noHosts).size();

  struct Case {
    size_t room;
    size_t wantV6;
    bool wantHealth;
    bool someHosts;
  } cases[] = {
      {whole, 6, true, true},                // fits as it is
      {1200 - 34 - 28 - 4, 6, true, false},  // the datagram of a hello-ack
      {noHostsSize + 10, 6, true, false},    // no host fits beside the digest
      {v6Size + 300, 6, false, true},        // the digest does not fit, a host still does
      {coreSize + 45, 1, false, false},
      {coreSize, 0, false, false},
      {10, 0, false, false},  // own fields are kept even when they alone do not fit
  };
  for (const auto& c : cases) {
    Status got = FitStatus(full, c.room);
    std::string json = EncodeStatusJSON(got);
    if (c.room >= coreSize) {
      EXPECT_LE(json.size(), c.room) << c.room;
    }
    EXPECT_EQ(got.Name, full.Name);
    EXPECT_EQ(got.Port, full.Port);
    EXPECT_EQ(got.ExternalIPv4, full.ExternalIPv4);
    EXPECT_EQ(got.GlobalIPv6s.size(), c.wantV6) << c.room;
    EXPECT_EQ(got.Health.has_value(), c.wantHealth) << c.room;
    EXPECT_EQ(!got.Hosts.empty(), c.someHosts) << c.room;
    // Hosts are dropped from the end of the list, never from the middle.
    ASSERT_LE(got.Hosts.size(), full.Hosts.size());
    for (size_t i = 0; i < got.Hosts.size(); ++i) EXPECT_EQ(got.Hosts[i], full.Hosts[i]);
    // A prefix as long as fits: one more host would not.
    if (got.Hosts.size() < full.Hosts.size() && !got.Hosts.empty()) {
      Status more = got;
      more.Hosts.push_back(full.Hosts[got.Hosts.size()]);
      EXPECT_GT(EncodeStatusJSON(more).size(), c.room);
    }
  }
}

TEST(FitStatus, EveryReplyFitsItsDatagram) {
  Status full = fullStatus();
  base::Bytes token(8, 1), nonce(16, 2);
  std::string knockID(36, 'k');
  for (size_t size : {size_t(1200), size_t(700), size_t(400)}) {
    auto pong = EncodePong(token, nonce, FitStatus(full, StatusRoomInPong(size)));
    EXPECT_LE(pong.size() + SealOverhead, size);
    for (uint16_t caps : {uint16_t(0), uint16_t(0x7F)}) {
      auto ack = EncodeHelloAckWithCaps(7, nonce, uint16_t(size),
                                        FitStatus(full, StatusRoomInHelloAck(size, caps)), caps);
      EXPECT_LE(ack.size() + SealOverhead, size) << caps;
    }
    Status p = FitStatus(full, StatusRoomInPunch(size, knockID.size()));
    auto punch = EncodePunch(knockID, p.Name, p.Port, p.LANIPv4, p.GlobalIPv6s, p.ExternalIPv4, p.Hosts,
                             p.RelayVersion, p.Capabilities, p.Health);
    EXPECT_LE(punch.size() + SealOverhead, size);
  }
  EXPECT_EQ(StatusRoomInPong(20), 0u);
}

}  // namespace
}  // namespace tessaro::protocol
