// The Windows form's NAT-PMP exchanges against a scripted gateway on
// 127.0.0.1:5351 (the Windows tests run in a network namespace of their own,
// so the port is free): a mapping with the public address, a refusal, a
// gateway that is silent until the second try, and one that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "network/natpmp.h"
#include "network/udp.h"

namespace tessaro::network {
namespace {

using namespace std::chrono_literals;

// Answers NAT-PMP requests on 127.0.0.1:5351 until stopped; `mapResult` is
// the result code of mapping answers, and the first `ignore` requests go
// unanswered.
class ScriptedGateway {
 public:
  ScriptedGateway(uint16_t mapResult, int ignore) : mapResult_(mapResult), ignore_(ignore) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    auto s = ListenUDP4(*base::Context::Background(), "127.0.0.1:5351");
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    if (!s) return;
    sock_ = std::make_unique<UDPSocket>(std::move(*s));
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedGateway() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  int Requests() const { return requests_; }

 private:
  void serve() {
    std::array<uint8_t, 64> buf;
    while (!ctx_->IsDone()) {
      auto d = sock_->RecvFrom(*ctx_, buf, 1s);
      if (!d) continue;
      if (requests_++ < ignore_) continue;
      std::vector<uint8_t> answer;
      if (d->size == 2 && buf[1] == 0) {
        answer = {0, 128, 0, 0, 0, 0, 0, 1, 198, 51, 100, 7};
      } else if (d->size == 12 && buf[1] == 1) {
        // Internal port echoed, mapped port one above, lifetime as asked.
        uint16_t internal = uint16_t((buf[4] << 8) | buf[5]);
        uint16_t mapped = uint16_t(internal + 1);
        answer = {
            0,      129,    uint8_t(mapResult_ >> 8), uint8_t(mapResult_), 0,      0,      0,       1,
            buf[4], buf[5], uint8_t(mapped >> 8),     uint8_t(mapped),     buf[8], buf[9], buf[10], buf[11]};
      } else {
        continue;
      }
      (void)sock_->SendTo(answer, d->from);
    }
  }

  uint16_t mapResult_;
  int ignore_;
  std::atomic<int> requests_{0};
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<UDPSocket> sock_;
  std::thread thread_;
};

TEST(WindowsNATPMP, MapsWithThePublicAddress) {
  ScriptedGateway gw(0, 0);
  std::string problem;
  auto m =
      MapWithNATPMP(*base::Context::Background(), "127.0.0.1", "192.168.1.20", 49295, 49295, 7200, &problem);
  ASSERT_TRUE(m) << problem;
  EXPECT_EQ(m->Protocol, "NAT-PMP");
  EXPECT_EQ(m->ExternalIPv4, "198.51.100.7");
  EXPECT_EQ(m->ExternalPort, 49296);
  EXPECT_EQ(m->LeaseSeconds, 7200);
  EXPECT_EQ(m->InternalClient, "192.168.1.20");
}

TEST(WindowsNATPMP, RefusalSilenceAndResend) {
  {
    ScriptedGateway gw(2, 0);
    std::string problem;
    EXPECT_FALSE(
        MapWithNATPMP(*base::Context::Background(), "127.0.0.1", "192.168.1.20", 1000, 1000, 60, &problem));
    EXPECT_EQ(problem, "NAT-PMP 映射被网关 127.0.0.1 拒绝：NOT_AUTHORIZED");
  }
  {
    // The first request is lost: the resend after 250 ms is answered.
    ScriptedGateway gw(0, 1);
    std::string problem;
    auto m =
        MapWithNATPMP(*base::Context::Background(), "127.0.0.1", "192.168.1.20", 1000, 1000, 60, &problem);
    ASSERT_TRUE(m) << problem;
    EXPECT_GE(gw.Requests(), 3);
  }
  {
    ScriptedGateway gw(0, 1000);
    std::string problem;
    auto start = base::Clock::now();
    EXPECT_FALSE(MapWithNATPMP(*base::Context::Background(), "127.0.0.1", "192.168.1.20", 1000, 1000, 60,
                               &problem, 600ms));
    EXPECT_EQ(problem, "NAT-PMP 网关 127.0.0.1 无应答或拒绝：无应答");
    EXPECT_LT(base::Clock::now() - start, 5s);
    EXPECT_GE(gw.Requests(), 2);
  }
  std::string problem;
  EXPECT_FALSE(MapWithNATPMP(*base::Context::Background(), "gateway", "192.168.1.20", 1, 1, 60, &problem));
  EXPECT_EQ(problem, "NAT-PMP 网关地址无效：gateway");
}

}  // namespace
}  // namespace tessaro::network
