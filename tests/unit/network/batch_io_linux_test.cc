// Batched datagram I/O on loopback: what a batch sends arrives as the same
// datagrams whether the kernel segments GSO runs, refuses GSO on the socket,
// or GSO is off; and a batched read hands back each datagram with its sender.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "network/batch_io.h"

namespace tessaro::network {
namespace {

using payloadBytes = std::vector<uint8_t>;

struct udpSocket {
  int fd = -1;
  sockaddr_in addr{};
  udpSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Asks for 4 MiB, so that a whole batch can wait in the socket until drain() reads it.
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // EXPECT and not ASSERT, because ASSERT returns from the function, which gtest does not allow
    // in a constructor.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~udpSocket() { ::close(fd); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }

  // Every datagram that arrives until 200 ms pass without one.
  std::vector<payloadBytes> drain() const {
    std::vector<payloadBytes> got;
    // Larger than the biggest UDP payload, so recv never cuts a datagram here.
    uint8_t buf[70000];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) return got;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) return got;
      got.emplace_back(buf, buf + n);
    }
  }
};

// Byte i is tag + 7 * i modulo 256, so pattern(3, 50) is 50, 57, 64. The tag tells datagrams apart
// and the step exposes shifted bytes.
payloadBytes pattern(size_t len, uint8_t tag) {
  payloadBytes d(len);
  for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(tag + i * 7);
  return d;
}

// The same plan runs in three modes with fresh sockets and a fresh sender each time. What arrives
// must be equal in all three; only the sender's counters may differ.
TEST(DatagramSender, DeliversTheSameDatagramsWithGSOUsedRefusedOrOff) {
  enum class gsoMode { used, refusedByKernel, off };
  struct Case {
    const char* name;
    gsoMode mode;
  };
  const Case cases[] = {{"GSO runs", gsoMode::used},
                        {"kernel refuses GSO (checksums off)", gsoMode::refusedByKernel},
                        {"GSO off", gsoMode::off}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    udpSocket from, a, b;
    if (c.mode == gsoMode::refusedByKernel) {
      // Segmentation needs UDP checksums; without them the kernel answers
      // a GSO send with EINVAL.
      int one = 1;
      ASSERT_EQ(::setsockopt(from.fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    }
    // The plan holds 19 datagrams of at most 1400 bytes, so it fits the batch and next() does not
    // run out.
    DatagramSender sender(64, 1500);
    if (c.mode == gsoMode::off) sender.setGSO(false);
    // A run of equal sizes ending shorter, a run broken by a longer one, a
    // change of destination, and lone datagrams.
    std::vector<std::pair<const udpSocket*, payloadBytes>> plan;
    // Equal sizes can form one GSO run, and only its last segment may be shorter. The 300-byte
    // datagram can therefore close this run, while the later 1400-byte one cannot join the 1234
    // before it.
    for (int i = 0; i < 10; ++i) plan.push_back({&a, pattern(1234, uint8_t(i))});
    plan.push_back({&a, pattern(300, 50)});
    plan.push_back({&a, pattern(1234, 51)});
    plan.push_back({&a, pattern(1400, 52)});
    for (int i = 0; i < 5; ++i) plan.push_back({&b, pattern(900, uint8_t(60 + i))});
    plan.push_back({&a, pattern(1, 70)});
    for (auto& [to, d] : plan) {
      // Each datagram takes next(), a copy into the slot, then commit() with its length and
      // destination. Nothing is expected to arrive before flush().
      uint8_t* p = sender.next();
      ASSERT_NE(p, nullptr);
      std::memcpy(p, d.data(), d.size());
      sender.commit(d.size(), to->sa(), sizeof to->addr);
    }
    // The result counts datagrams, not runs or messages, so it is 19 in each mode.
    EXPECT_EQ(sender.flush(from.fd), plan.size());
    EXPECT_EQ(sender.pending(), 0u);

    std::vector<payloadBytes> wantA, wantB;
    // Splits the plan by destination but keeps its order, since each receiver must see its own
    // datagrams in the order they were committed.
    for (auto& [to, d] : plan) (to == &a ? wantA : wantB).push_back(d);
    EXPECT_EQ(a.drain(), wantA);
    EXPECT_EQ(b.drain(), wantB);
    switch (c.mode) {
      case gsoMode::used:
        EXPECT_TRUE(sender.gsoEnabled());
        EXPECT_GT(sender.gsoMessages(), 0u);
        // A single system call carries the whole batch, for both destinations.
        EXPECT_EQ(sender.syscalls(), 1u);
        break;
      case gsoMode::refusedByKernel:
        // One refusal turns GSO off for this sender, and the datagrams still arrive, as checked
        // above. The counter stays at 1 because later runs do not try again.
        EXPECT_FALSE(sender.gsoEnabled());
        EXPECT_EQ(sender.gsoFallbacks(), 1u);
        EXPECT_EQ(sender.gsoMessages(), 0u);
        break;
      case gsoMode::off:
        EXPECT_EQ(sender.gsoMessages(), 0u);
        EXPECT_EQ(sender.gsoFallbacks(), 0u);
        break;
    }
  }
}

TEST(DatagramSender, FullBatchAsksForAFlush) {
  udpSocket from, to;
  DatagramSender sender(3, 100);
  for (int i = 0; i < 3; ++i) {
    uint8_t* p = sender.next();
    ASSERT_NE(p, nullptr);
    *p = uint8_t(i);
    sender.commit(1, to.sa(), sizeof to.addr);
  }
  // With all three slots committed there is no room; the caller has to flush before next() gives a
  // slot again.
  EXPECT_EQ(sender.next(), nullptr);
  EXPECT_EQ(sender.flush(from.fd), 3u);
  EXPECT_NE(sender.next(), nullptr);
  EXPECT_EQ(to.drain(), (std::vector<payloadBytes>{{0}, {1}, {2}}));
}

// The sizes 10, 100, 150 and 400 cover a slot's cases: within the main buffer, into the spill, and
// beyond both.
TEST(DatagramReader, TakesSeveralDatagramsWithSenderSpillAndTruncation) {
  udpSocket reader, peer;
  std::vector<payloadBytes> sent = {pattern(10, 1), pattern(100, 2), pattern(150, 3), pattern(400, 4)};
  for (const payloadBytes& d : sent) {
    ASSERT_EQ(::sendto(peer.fd, d.data(), d.size(), 0, reader.sa(), sizeof reader.addr), ssize_t(d.size()));
  }
  pollfd p{reader.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);

  DatagramReader r(8);
  // 120 bytes per slot and 120 more of spill: the 150-byte datagram spills,
  // the 400-byte one is cut.
  std::vector<uint8_t> main(8 * 120), spill(8 * 120);
  // Slot i owns bytes i * 120 to i * 120 + 119 of both vectors, which must outlive the reads.
  for (int i = 0; i < 8; ++i) r.setBuffer(i, main.data() + i * 120, 120, spill.data() + i * 120, 120);
  int n = 0;
  // Tries again for a short while when a read brings nothing. The first read that succeeds must
  // bring all four at once, which the assertion inside checks.
  for (int tries = 0; tries < 50 && n < 4; ++tries) {
    int got = r.receive(reader.fd, MSG_DONTWAIT, 0);
    if (got > 0) {
      ASSERT_EQ(n, 0) << "all four were waiting";
      n = got;
    } else {
      ::poll(&p, 1, 20);
    }
  }
  ASSERT_EQ(n, 4);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(r.truncated(i));
    // The length covers main and spill together: 150 for the third datagram.
    ASSERT_EQ(r.length(i), sent[i].size());
    payloadBytes got(main.begin() + i * 120, main.begin() + i * 120 + std::min<size_t>(120, sent[i].size()));
    // Only the 150-byte datagram gets here, and its last 150 - 120 = 30 bytes lie in the spill.
    if (sent[i].size() > 120) got.insert(got.end(), spill.begin() + i * 120, spill.begin() + i * 120 + 30);
    EXPECT_EQ(got, sent[i]);
    const auto* from = reinterpret_cast<const sockaddr_in*>(&r.from(i));
    // Both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(from->sin_port, peer.addr.sin_port);
  }
  // 400 bytes exceed the 120 + 120 a slot can hold.
  EXPECT_TRUE(r.truncated(3));
}

}  // namespace
}  // namespace tessaro::network
