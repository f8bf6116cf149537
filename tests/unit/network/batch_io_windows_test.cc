// The plain Windows form of batched datagram I/O on loopback: a batch
// arrives as the same datagrams in order, a full batch asks for a flush, and
// a read takes every waiting datagram with its sender, spill and truncation.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/wake_fd.h"
#include "network/batch_io.h"
#include "network/udp.h"

namespace tessaro::network {
namespace {

using namespace std::chrono_literals;
using payloadBytes = std::vector<uint8_t>;

// The byte at i is tag + 7 * i modulo 256: pattern(3, 70) is 70, 77, 84. Mixed-up or shifted
// datagrams therefore compare unequal.
payloadBytes pattern(size_t len, uint8_t tag) {
  payloadBytes d(len);
  for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(tag + i * 7);
  return d;
}

// Port 0 lets the system pick a free port, so tests ask LocalAddr() for the real one. The socket
// is moved out to the caller, who then owns it.
UDPSocket loopbackSocket() {
  auto s = ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  EXPECT_TRUE(s);
  return std::move(*s);
}

// Every datagram that arrives until 200 ms pass without one.
std::vector<payloadBytes> drain(const UDPSocket& s) {
  std::vector<payloadBytes> got;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    // A timeout and an error both end the loop, so a failed read shows up as missing datagrams in
    // the comparison.
    auto d = s.RecvFrom(*base::Context::Background(), buf, 200ms);
    if (!d) return got;
    // The buffer is reused for each read, so only the first d->size bytes belong to this datagram.
    got.emplace_back(buf.begin(), buf.begin() + long(d->size));
  }
}

TEST(WindowsDatagramSender, DeliversEachDatagramInOrderWithoutGSO) {
  UDPSocket from = loopbackSocket(), a = loopbackSocket(), b = loopbackSocket();
  DatagramSender sender(64, 1500);
  sender.setGSO(true);
  // Asking for GSO has no effect in this form, so the sender still reports it as off.
  EXPECT_FALSE(sender.gsoEnabled());
  std::vector<std::pair<const UDPSocket*, payloadBytes>> plan;
  for (int i = 0; i < 10; ++i) plan.push_back({&a, pattern(1234, uint8_t(i))});
  plan.push_back({&a, pattern(300, 50)});
  for (int i = 0; i < 5; ++i) plan.push_back({&b, pattern(900, uint8_t(60 + i))});
  plan.push_back({&a, pattern(1, 70)});
  for (auto& [to, d] : plan) {
    uint8_t* p = sender.next();
    ASSERT_NE(p, nullptr);
    std::memcpy(p, d.data(), d.size());
    sockaddr_storage ss{};
    // ToSockaddr fills ss and returns the length that commit() needs with it.
    socklen_t len = *to->LocalAddr().ToSockaddr(AF_INET, ss);
    sender.commit(d.size(), reinterpret_cast<const sockaddr*>(&ss), len);
  }
  EXPECT_EQ(sender.flush(from.Fd()), plan.size());
  EXPECT_EQ(sender.pending(), 0u);
  // Without GSO or a batched call each datagram costs one system call: 10 + 1 + 5 + 1 = 17.
  EXPECT_EQ(sender.syscalls(), plan.size());
  EXPECT_EQ(sender.gsoMessages(), 0u);
  std::vector<payloadBytes> wantA, wantB;
  for (auto& [to, d] : plan) (to == &a ? wantA : wantB).push_back(d);
  EXPECT_EQ(drain(a), wantA);
  EXPECT_EQ(drain(b), wantB);

  // A batch of three slots fills up: next() gives null until flush() has emptied it. Socket a was
  // drained above, so only these three datagrams can arrive.
  DatagramSender small(3, 100);
  for (int i = 0; i < 3; ++i) {
    uint8_t* p = small.next();
    ASSERT_NE(p, nullptr);
    *p = uint8_t(i);
    sockaddr_storage ss{};
    socklen_t len = *a.LocalAddr().ToSockaddr(AF_INET, ss);
    small.commit(1, reinterpret_cast<const sockaddr*>(&ss), len);
  }
  EXPECT_EQ(small.next(), nullptr);
  EXPECT_EQ(small.flush(from.Fd()), 3u);
  EXPECT_NE(small.next(), nullptr);
  EXPECT_EQ(drain(a), (std::vector<payloadBytes>{{0}, {1}, {2}}));
}

// A slot holds 120 bytes plus 120 of spill. The four sizes fit the main part twice, spill once and
// overflow once. The second half of the test checks the limit on datagrams per read.
TEST(WindowsDatagramReader, TakesEveryWaitingDatagramWithSenderSpillAndTruncation) {
  UDPSocket reader = loopbackSocket(), peer = loopbackSocket();
  DatagramReader r(8);
  std::vector<uint8_t> main(8 * 120), spill(8 * 120);
  for (int i = 0; i < 8; ++i) r.setBuffer(i, main.data() + i * 120, 120, spill.data() + i * 120, 120);
  // Nothing waits: the read fails at once with "would block".
  EXPECT_EQ(r.receive(reader.Fd(), kReceiveDontWait), -1);
  // Read straight after the failed call, before another socket call can replace the error.
  EXPECT_TRUE(sys::WouldBlock(sys::LastError()));

  std::vector<payloadBytes> sent = {pattern(10, 1), pattern(100, 2), pattern(150, 3), pattern(400, 4)};
  for (const payloadBytes& d : sent) ASSERT_TRUE(peer.SendTo(d, reader.LocalAddr()));
  base::sys::PollEntry p{reader.Fd(), base::kPollIn, 0};
  std::string error;
  // Returns as soon as one datagram waits, which need not mean that all four have arrived.
  ASSERT_EQ(base::sys::PollFds(&p, 1, 2000, &error), 1);
  int n = 0;
  // Repeats while nothing comes, waiting up to 20 ms each time. A read that succeeds must take all
  // four, or the assertion inside ends the test.
  for (int tries = 0; tries < 50 && n < 4; ++tries) {
    int got = r.receive(reader.Fd(), kReceiveDontWait, 0);
    if (got > 0) {
      ASSERT_EQ(n, 0) << "all four were waiting";
      n = got;
    } else {
      base::sys::PollFds(&p, 1, 20, &error);
    }
  }
  ASSERT_EQ(n, 4);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(r.truncated(i));
    ASSERT_EQ(r.length(i), sent[i].size());
    payloadBytes got(main.begin() + i * 120,
                     main.begin() + i * 120 + std::min<long>(120, long(sent[i].size())));
    // For the 150-byte datagram, the 30 bytes past the first 120 come from its spill.
    if (sent[i].size() > 120) got.insert(got.end(), spill.begin() + i * 120, spill.begin() + i * 120 + 30);
    EXPECT_EQ(got, sent[i]);
    const auto* from = reinterpret_cast<const sockaddr_in*>(&r.from(i));
    // sin_port is in network byte order and LocalAddr().port in host order, hence ntohs.
    EXPECT_EQ(ntohs(from->sin_port), peer.LocalAddr().port);
  }
  EXPECT_TRUE(r.truncated(3));
  // A cut datagram reports what was stored, 120 + 120, and not its original 400.
  EXPECT_EQ(r.length(3), 240u);
  // A count below the batch takes no more than that.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.SendTo(sent[0], reader.LocalAddr()));
  ASSERT_EQ(base::sys::PollFds(&p, 1, 2000, &error), 1);
  // Gives the other two datagrams time to arrive, since the poll above is satisfied by the first.
  std::this_thread::sleep_for(50ms);
  // Three wait and the limit is 2, so this read takes two and leaves one for the next. A limit of
  // 0, as used above, sets no such bound.
  EXPECT_EQ(r.receive(reader.Fd(), kReceiveDontWait, 2), 2);
  EXPECT_EQ(r.receive(reader.Fd(), kReceiveDontWait, 2), 1);
}

}  // namespace
}  // namespace tessaro::network
