// The wait for a full send buffer: refusals are waited out and sent again,
// other errors end the send at once, and the wait never outlasts its budget
// (a scripted socket and clock); under Wine, which refuses a send while
// another thread sends on the same socket, every datagram of two concurrent
// senders is taken, by the plain send as by the waiting one.
#include "network/send_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "network/udp.h"

namespace tessaro::network {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr int kWouldBlock = WSAEWOULDBLOCK;
constexpr int kInterrupted = WSAEINTR;
constexpr int kRefusedPort = WSAECONNREFUSED;
#else
constexpr int kWouldBlock = EAGAIN;
constexpr int kInterrupted = EINTR;
constexpr int kRefusedPort = ECONNREFUSED;
#endif

// A socket that answers each attempt from a script (an error, or 0 for the
// send taken; the last entry repeats) and a clock that moves only by the
// waits asked of it.
struct scripted {
  std::vector<int> answers;
  size_t attempts = 0;
  int waits = 0;
  std::chrono::nanoseconds waited{0};
  std::chrono::steady_clock::time_point clock{};
  int error = 0;

  long run(std::chrono::nanoseconds budget) {
    SendWaitCalls calls;
    calls.send = [this]() -> long {
      int a = answers[std::min(attempts, answers.size() - 1)];
      ++attempts;
      error = a;
      return a == 0 ? 100 : -1;
    };
    calls.lastError = [this] { return error; };
    calls.waitWritable = [this](std::chrono::nanoseconds left) {
      ++waits;
      // The socket answers after a millisecond, or at the end of the wait.
      auto step = std::min<std::chrono::nanoseconds>(left, 1ms);
      waited += step;
      clock += step;
    };
    calls.now = [this] { return clock; };
    return SendWaiting(calls, budget);
  }
};

TEST(SendWait, RefusalsAreWaitedOutWithinTheBudgetAndOtherErrorsEndAtOnce) {
  struct Case {
    const char* what;
    std::vector<int> answers;
    std::chrono::nanoseconds budget;
    long result;
    size_t attempts;
    int waits;
  };
  const Case cases[] = {
      {"taken at once", {0}, 10ms, 100, 1, 0},
      {"three refusals, then taken", {kWouldBlock, kWouldBlock, kWouldBlock, 0}, 10ms, 100, 4, 3},
      {"an interruption is tried again without a wait", {kInterrupted, 0}, 10ms, 100, 2, 0},
      {"another error ends the send", {kRefusedPort, 0}, 10ms, -1, 1, 0},
      {"refused for good: given up when the budget is spent", {kWouldBlock}, 10ms, -1, 11, 10},
      {"no budget: one attempt", {kWouldBlock, 0}, 0ms, -1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted s;
    s.answers = c.answers;
    EXPECT_EQ(s.run(c.budget), c.result);
    EXPECT_EQ(s.attempts, c.attempts);
    EXPECT_EQ(s.waits, c.waits);
    EXPECT_LE(s.waited, c.budget);
  }
}

// Two threads send on one socket at once, as the relay's tasks do; every
// datagram is taken by the system (the receiver may still drop some, which
// is not counted here).
// Two threads sending on one socket: every datagram is taken, by the plain
// send too (the sends of a socket take turns, so Wine never sees two at
// once), and by the waiting send.
TEST(SendWait, ConcurrentSendersOnOneSocketAreAllTaken) {
  auto from = ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  auto to = ListenUDP4(*base::Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(from && to);
  sockaddr_storage ss{};
  socklen_t len = *to->LocalAddr().ToSockaddr(AF_INET, ss);
  const auto* dest = reinterpret_cast<const sockaddr*>(&ss);
  std::string payload(1200, 'x');
  struct form {
    const char* name;
    std::function<long()> send;
  };
  const form forms[] = {
      {"plain", [&] { return sys::SendTo(from->Fd(), payload.data(), payload.size(), dest, len); }},
      // A budget far above any wait a loaded machine needs: what counts is
      // that a refusal is waited out at all.
      {"waiting", [&] { return SendToWaiting(from->Fd(), payload.data(), payload.size(), dest, len, 2s); }},
  };
  for (const form& f : forms) {
    constexpr int kEach = 3000;
    std::atomic<int> refused{0};
    auto sender = [&] {
      for (int i = 0; i < kEach; ++i) {
        if (f.send() < 0) refused.fetch_add(1);
      }
    };
    std::thread a(sender), b(sender);
    a.join();
    b.join();
    EXPECT_EQ(refused.load(), 0) << f.name;
  }
}

}  // namespace
}  // namespace tessaro::network
