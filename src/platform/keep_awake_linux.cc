/*
 * Holds the sleep lock through a child process whose standard input is a pipe from this one.
 * Request spawns the child and keeps the write end; Withdraw closes that end, sends SIGTERM and
 * reaps. The mutex guards the process ID and the pipe end, which are set and cleared together.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/keep_awake.h"
#include "platform/service_notify.h"

namespace tessaro::platform {

namespace {

// Time the holder gets to end on SIGTERM before it is killed.
constexpr int kHolderExitGraceMs = 2000;

// Waits up to two seconds for the child to exit, then kills it, and always collects it so that no
// zombie remains. Without a pidfd there is no timed wait, so the child is killed at once.
void reap(pid_t pid) {
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&p, 1, kHolderExitGraceMs);
    } while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n == 0) kill(pid, SIGKILL);
  } else {
    kill(pid, SIGKILL);
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

KeepAwake& processRequest() {
  static KeepAwake* request = new KeepAwake();  // lives for the process; its holder dies with it
  return *request;
}

}  // namespace

std::vector<std::string> KeepAwake::DefaultCommand() {
  return {"systemd-inhibit", "--what=sleep", "--who=Tessaro", "--why=Tessaro 家庭直连正在运行",
          "--mode=block",    "cat"};
}

bool KeepAwake::Request() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pid_ > 0) return true;
  if (command_.empty()) return false;
  int fds[2];
  // Close-on-exec keeps the write end out of other children; a copy there would hold the pipe open
  // after this process dies.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The holder runs as long as the relay: it must not keep the relay's
  // sockets (a console connection, a port) alive behind its back.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (auto& a : command_) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env = childEnvironment();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy of the read end by now.
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return false;
  }
  pid_ = pid;
  stdinWrite_ = fds[1];
  return true;
}

void KeepAwake::Withdraw() {
  pid_t pid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ <= 0) return;
    pid = pid_;
    close(stdinWrite_);
    stdinWrite_ = -1;
    pid_ = 0;
    // The child is not yet reaped, so its process ID cannot have been reused.
    kill(pid, SIGTERM);
  }
  // Done outside the lock, so other callers are not held up during the grace period. The ID is
  // already cleared, so a second Withdraw returns at once.
  reap(pid);
}

pid_t KeepAwake::HolderPID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_;
}

bool RequestKeepAwake() { return processRequest().Request(); }
void WithdrawKeepAwake() { processRequest().Withdraw(); }

}  // namespace tessaro::platform
