/*
 * Lets bind decide which start is first. The one that gets the abstract address listens on it and
 * hands the descriptor to a Holder, whose task accepts knocks until Release. A start that meets
 * EADDRINUSE connects to the same address, checks the holder's user ID and sends the request.
 * Other setup failures end in alone(), so the caller simply carries on.
 */
#include "platform/single_instance.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/strings.h"
#include "base/task_group.h"

namespace tessaro::platform {

namespace {

constexpr std::string_view kShowRequest = "show";
constexpr int kListenBacklog = 8;
// A knocking start sends its word at once; a peer that says nothing is dropped.
constexpr auto kKnockReadTimeout = std::chrono::milliseconds(500);
constexpr size_t kMaxKnockBytes = 32;

struct AbstractAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// The name lives in the abstract namespace (a leading NUL): it needs no file,
// and it disappears with the socket, even when the process dies.
bool makeAddress(const std::string& name, AbstractAddress& out) {
  std::string abstractName = fmt::format("Local\\{}.{}", name, getuid());
  // The leading NUL takes one byte of sun_path, which holds 108 on Linux, so the formatted name
  // may have at most 107.
  if (abstractName.size() + 1 > sizeof out.addr.sun_path) return false;
  out.addr.sun_family = AF_UNIX;
  out.addr.sun_path[0] = '\0';
  std::memcpy(out.addr.sun_path + 1, abstractName.data(), abstractName.size());
  // Only the used bytes count, as trailing NULs would be part of an abstract name. For "demo" and
  // user 1000 the text is 15 bytes, giving 2 + 1 + 15 = 18.
  out.len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
  return true;
}

bool peerIsThisUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

class Holder {
 public:
  Holder(int fd, std::function<void()> show) : fd_(fd), show_(std::move(show)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    tasks_.Go("instance-guard", [this] { serve(); });
  }
  ~Holder() { Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  void Release() {
    std::call_once(released_, [this] {
      // The order matters: cancelling ends the poll in serve, waiting lets the task finish, and
      // only then is the descriptor closed, so its number cannot be reused while serve still polls
      // it.
      cancel_();
      tasks_.Wait();
      close(fd_);
    });
  }

 private:
  void serve() {
    for (;;) {
      auto ready = ctx_->PollFd(fd_, POLLIN);
      if (!ready.has_value()) return;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // The client may have gone between poll and accept; the non-blocking listener then fails
      // here instead of hanging, and the loop polls again.
      if (client < 0) continue;
      bool knock = peerIsThisUser(client) && readKnock(client);
      close(client);
      // Runs on the accepting thread, so further knocks queue in the backlog until show_ returns.
      if (knock && show_) show_();
    }
  }

  bool readKnock(int client) {
    std::string got;
    // One deadline covers all reads, so a slow sender cannot extend it: after 200 ms, the next
    // poll gets 300 ms. The loop collects split data, such as "sh" then "ow\n", until end of
    // stream, 32 bytes or the deadline.
    auto deadline = base::Clock::now() + kKnockReadTimeout;
    while (got.size() < kMaxKnockBytes) {
      auto left = deadline - base::Clock::now();
      if (left <= base::Duration::zero()) break;
      auto ready = ctx_->PollFd(client, POLLIN, left);
      if (!ready.has_value() || *ready == 0) break;
      char buf[kMaxKnockBytes];
      ssize_t n = read(client, buf, kMaxKnockBytes - got.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return base::TrimSpace(got) == kShowRequest;
  }

  int fd_;
  std::function<void()> show_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  std::once_flag released_;
};

// Asks the holder to show itself. False when the holder belongs to another
// user: such a name does not stand for one of our instances.
bool knock(const AbstractAddress& address, bool& holderIsOurs) {
  // Stays true when socket or connect fails, so an unreachable holder still counts as this user's
  // instance.
  holderIsOurs = true;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) == 0) {
    holderIsOurs = peerIsThisUser(fd);
    if (holderIsOurs) {
      std::string msg = std::string(kShowRequest) + "\n";
      sent = send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size());
    }
  }
  close(fd);
  return sent;
}

SingleInstance alone() {
  return SingleInstance{[] {}, false};
}

}  // namespace

SingleInstance AcquireSingleInstance(const std::string& name, std::function<void()> show) {
  AbstractAddress address;
  if (!makeAddress(name, address)) return alone();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return alone();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(fd);
    if (err != EADDRINUSE) return alone();
    bool holderIsOurs = true;
    // The result is ignored: the name is taken even if the knock was not delivered.
    knock(address, holderIsOurs);
    // A holder of another user cannot be ours; go on as the only instance.
    if (!holderIsOurs) return alone();
    return SingleInstance{[] {}, true};
  }
  if (listen(fd, kListenBacklog) != 0) {
    close(fd);
    return alone();
  }
  auto holder = std::make_shared<Holder>(fd, std::move(show));
  return SingleInstance{[holder] { holder->Release(); }, false};
}

}  // namespace tessaro::platform
