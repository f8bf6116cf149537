#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "cmd/tessaro/termination.h"

namespace tessaro::cmd {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

void (*handlerOf(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

void ownHandler(int) {}

TEST(TerminationSignals, EachSignalCallsTheStopAndTheOldDispositionComesBack) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // A disposition of our own that must survive.
    struct sigaction mine {};
    mine.sa_handler = ownHandler;
    sigemptyset(&mine.sa_mask);
    struct sigaction before {};
    sigaction(sig, &mine, &before);
    std::atomic<int> stops{0};
    {
      TerminationSignals signals([&] { ++stops; });
      EXPECT_EQ(signals.Received(), 0);
      EXPECT_NE(handlerOf(sig), ownHandler);
      raise(sig);
      EXPECT_TRUE(eventually([&] { return stops.load() == 1; }));
      raise(sig);  // a second request is harmless
      EXPECT_TRUE(eventually([&] { return stops.load() == 2; }));
      EXPECT_EQ(signals.Received(), sig);
    }
    EXPECT_EQ(handlerOf(sig), ownHandler);
    sigaction(sig, &before, nullptr);
  }
}

// nohup ignores SIGHUP so that the program outlives its terminal; INT and
// TERM still end it even when ignored (a shell's background job ignores INT).
TEST(TerminationSignals, AnIgnoredHangUpStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before[3]{};
  const int sigs[] = {SIGHUP, SIGINT, SIGTERM};
  for (int i = 0; i < 3; ++i) sigaction(sigs[i], &ignore, &before[i]);
  std::atomic<int> stops{0};
  {
    TerminationSignals signals([&] { ++stops; });
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    raise(SIGHUP);
    raise(SIGTERM);
    EXPECT_TRUE(eventually([&] { return stops.load() == 1; }));
    EXPECT_EQ(signals.Received(), SIGTERM) << "the hang-up never counted";
    EXPECT_NE(handlerOf(SIGINT), SIG_IGN);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(handlerOf(sigs[i]), SIG_IGN);
    sigaction(sigs[i], &before[i], nullptr);
  }
}

}  // namespace
}  // namespace tessaro::cmd
