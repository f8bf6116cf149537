#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/task_group.h"
#include "cmd/tessaro/termination.h"

namespace tessaro::cmd {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// No signal has number 0, so this byte cannot be mistaken for one.
constexpr char kQuitByte = 0;

std::atomic<int> signalWriteFd{-1};
std::atomic<int> firstSignal{0};
struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];

void onSignal(int sig) {
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  int expected = 0;
  // Succeeds only while the value is 0: after SIGINT then SIGTERM, Received still answers SIGINT.
  firstSignal.compare_exchange_strong(expected, sig);
  int fd = signalWriteFd.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

struct TerminationSignals::state {
  std::function<void()> stop;
  int fds[2] = {-1, -1};
  std::thread watcher;
};

TerminationSignals::TerminationSignals(std::function<void()> stop) : state_(std::make_unique<state>()) {
  state_->stop = std::move(stop);
  firstSignal.store(0);
  int* fds = state_->fds;
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds[0] = fds[1] = -1;
    return;
  }
  signalWriteFd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], nullptr, &previous[i]);
    // A program started under nohup (SIGHUP ignored) is meant to outlive its
    // terminal: it keeps ignoring the hang-up, as daemons do.
    if (kSignals[i] == SIGHUP && previous[i].sa_handler == SIG_IGN) continue;
    sigaction(kSignals[i], &sa, nullptr);
  }
  int readFd = fds[0];
  state_->watcher = std::thread([st = state_.get(), readFd] {
    base::SetThreadName("signal-watch");
    pollfd p{readFd, POLLIN, 0};
    for (;;) {
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char b = 0;
      ssize_t n = ::read(readFd, &b, 1);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0 || b == kQuitByte) return;
      if (st->stop) st->stop();
    }
  });
}

TerminationSignals::~TerminationSignals() {
  int* fds = state_->fds;
  if (fds[1] < 0) return;
  // Handlers go back first, then the quit byte ends the watcher; the descriptors close only after
  // the join, since the watcher still polls one.
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  signalWriteFd.store(-1);
  char quit = kQuitByte;
  [[maybe_unused]] ssize_t n = ::write(fds[1], &quit, 1);
  if (state_->watcher.joinable()) state_->watcher.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

int TerminationSignals::Received() const { return firstSignal.load(); }

}  // namespace tessaro::cmd
