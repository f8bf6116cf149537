// The relay's resource-limit tests: a peer that lowers the ceilings, a LAN
// host that stops reading, and the waits the tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "phone.h"
#include "protocol/bridge_codec.h"
#include "relay/dataplane/resource_limits.h"
#include "relay/relay_server.h"
#include "relay_fixture.h"
#include "test_support.h"
#include "tests/unit/loopback_tcp.h"

namespace tessaro::relay {

// Named, not anonymous: the test files of this package share one unity build.
namespace limitstest {

using namespace std::chrono_literals;
using testing::eventually;
using testing::messageText;
using testing::TestPhone;
// The stream and tunnel messages.
using namespace protocol;

// Runs fn on a thread of its own and ends the test program when it has not
// returned in time: a hung stop cannot be cancelled, and the report says
// which step hung rather than leaving it to the test runner's time-out.
inline void mustReturnWithin(std::chrono::seconds limit, const char* what, std::function<void()> fn) {
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([fn = std::move(fn), finished] {
    fn();
    finished->set_value();
  }).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %llds\n", what, static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
}

// Waits for a reply on the channel while resending the phone's own frames
// that were not acknowledged: a datagram lost on a loaded machine is then
// repaired as a real phone would.
inline std::optional<protocol::DeliveredMessage> awaitReply(TestPhone& p, uint8_t channel, uint8_t subType,
                                                            std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto m = p.awaitSub(channel, subType, 50ms)) return m;
    (void)p.awaitWindow(0, 50ms);
  }
  return std::nullopt;
}

class RelayLimitsTest : public testing::RelayFixture {};

// A listening socket that completes connections in the kernel and, until
// told, reads nothing: a LAN host that stops reading.
class StalledHost {
 public:
  StalledHost() { fd_ = loopback::ListenLoopbackTCP(64, &port_, 4096); }
  ~StalledHost() {
    for (int c : conns_) loopback::CloseTCP(c);
    loopback::CloseTCP(fd_);
  }
  uint16_t port() const { return port_; }
  // Accepts the next connection and reads it to its end, at most `limit`.
  base::Bytes readOneToEnd(size_t limit, std::chrono::milliseconds timeout) {
    base::Bytes out;
    int c = loopback::AcceptTCP(fd_, static_cast<int>(timeout.count()));
    if (c < 0) return out;
    conns_.push_back(c);
    uint8_t buf[65536];
    for (;;) {
      long n = loopback::ReadSome(c, buf, sizeof buf, static_cast<int>(timeout.count()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
      if (out.size() >= limit) break;
    }
    return out;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::vector<int> conns_;
};

// Sends `total` bytes of a pattern on the stream, keeping the phone's own
// backlog small so that no datagram is lost on the way. Stops early when
// `stop` says so; returns the bytes sent.
inline size_t sendStreamData(TestPhone& p, uint16_t id, size_t total,
                             const std::function<bool()>& stop = nullptr) {
  constexpr size_t kPiece = 890;
  base::Bytes piece(kPiece);
  size_t sent = 0;
  while (sent < total) {
    if (stop && stop()) break;
    size_t n = std::min(kPiece, total - sent);
    for (size_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>((sent + i) % 251);
    p.sendReliable(kChannelTCP, kTCPData, EncodeTCPData(id, base::ByteView(piece.data(), n)));
    sent += n;
    if ((sent / kPiece) % 32 == 0 && !p.awaitWindow(8)) break;
  }
  (void)p.awaitWindow(0);
  return sent;
}

}  // namespace limitstest
}  // namespace tessaro::relay
