#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/wake_queue.h"
#include "cmd/tessaro/watchdog.h"

namespace tessaro::cmd {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "TESSARO_TEST_WATCHDOG_CHILD_FDS";

// Runs only inside the grandchild process started by the next test: arms a real
// watchdog on its parent, reports that, and reports the stop.
TEST(ParentWatchdog, ChildProcessHelper) {
  const char* fds = std::getenv(kChildEnv);
  if (fds == nullptr) GTEST_SKIP() << "helper for NoticesTheRealParentExit";
  int armedFd = -1, firedFd = -1;
  ASSERT_EQ(sscanf(fds, "%d,%d", &armedFd, &firedFd), 2);
  base::WakeQueue stopped;
  auto wd = startParentWatchdog(getppid(), [&] {
    ssize_t n = write(firedFd, "F", 1);
    (void)n;
    stopped.Signal();
  });
  ASSERT_NE(wd, nullptr);
  ASSERT_EQ(write(armedFd, "A", 1), 1);
  bool ok = stopped.Take(*base::Context::Background(), 20s);
  wd.reset();
  _exit(ok ? 0 : 1);
}

bool readByte(int fd, char want, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(timeout.count())) != 1) return false;
  char c = 0;
  return read(fd, &c, 1) == 1 && c == want;
}

TEST(ParentWatchdog, NoticesTheRealParentExit) {
  // This process adopts the orphan, so it can reap it and the orphan's parent
  // ID changes to ours rather than to init.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int armed[2], fired[2];
  ASSERT_EQ(pipe(armed), 0);
  ASSERT_EQ(pipe(fired), 0);
  // The grandchild's environment is built before forking: between fork and
  // exec only async-signal-safe calls are made.
  std::string fdsVar = fmt::format("{}={},{}", kChildEnv, armed[1], fired[1]);
  std::vector<char*> childEnv;
  for (char** e = environ; *e != nullptr; ++e) childEnv.push_back(*e);
  childEnv.push_back(fdsVar.data());
  childEnv.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=ParentWatchdog.ChildProcessHelper";
  char* childArgs[] = {exe, filter, nullptr};

  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    pid_t child = fork();
    if (child == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
      execve(exe, childArgs, childEnv.data());
      _exit(127);
    }
    char c = 0;
    // The middle process ends once the grandchild watches it.
    ssize_t n = child > 0 ? read(armed[0], &c, 1) : -1;
    _exit(n == 1 ? 0 : 1);
  }
  close(armed[1]);
  close(fired[1]);

  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the grandchild never armed its watchdog";
  auto parentGone = std::chrono::steady_clock::now();
  EXPECT_TRUE(readByte(fired[0], 'F', 5s)) << "the watchdog did not fire";
  EXPECT_LT(std::chrono::steady_clock::now() - parentGone, 2500ms)
      << "fired later than the 1 s cadence allows";

  // The grandchild exits by itself after firing.
  pid_t reaped = waitpid(-1, &status, 0);
  EXPECT_GT(reaped, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(armed[0]);
  close(fired[0]);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tessaro::cmd
