#include "client/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "base/task_group.h"
#include "network/address.h"
#include "platform/files.h"

namespace tessaro::client {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSocketName = "tessaro-away.sock";
constexpr auto kRequestTimeout = 2s;
constexpr int kControlBacklog = 8;

base::Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return base::Err("控制套接字路径无效或过长：" + path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

base::Result<int> dial(const std::string& path) {
  auto sa = unixAddr(path);
  if (!sa) return base::Err(sa.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) {
    int err = errno;
    ::close(fd);
    return base::Err(platform::SysError("connect", path, err));
  }
  return fd;
}

// One line (without its newline) within the deadline, at most kMaxControlLine bytes.
base::Result<std::string> readLine(int fd, const base::Context& ctx, base::Duration timeout, size_t limit) {
  std::string out;
  auto deadline = base::MonoNow() + timeout;
  char buf[512];
  while (true) {
    auto left = deadline - base::MonoNow();
    if (left <= base::Duration::zero()) return base::Err("控制请求超时");
    auto r = ctx.PollFd(fd, POLLIN, left);
    if (!r) return base::Err(r.error());
    if (*r == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (out.empty()) return base::Err("控制连接已关闭");
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
    auto nl = out.find('\n');
    if (nl != std::string::npos) return out.substr(0, nl);
    if (out.size() > limit) return base::Err("控制请求过长");
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<ControlRequest> ParseControlRequest(std::string_view line) {
  if (line.size() > kMaxControlLine) return base::Err("控制请求过长");
  auto words = base::Split(base::TrimSpace(line), " ");
  std::vector<std::string> w;
  for (auto& x : words) {
    if (!x.empty()) w.push_back(x);
  }
  if (w.empty()) return base::Err("空的控制请求");
  ControlRequest r;
  if (w[0] == "status" && w.size() == 1) {
    r.What = ControlRequest::Kind::Status;
  } else if (w[0] == "consoles" && w.size() == 1) {
    r.What = ControlRequest::Kind::Consoles;
  } else if (w[0] == "wake" && (w.size() == 2 || w.size() == 3)) {
    auto ip = network::ParseIP(w[1]);
    if (!ip || !ip->Is4()) return base::Err("唤醒的目标须为 IPv4 地址：" + base::Quote(w[1]));
    r.What = ControlRequest::Kind::Wake;
    r.IP = ip->String();
    if (w.size() == 3) r.RegistKey = w[2];
  } else {
    return base::Err("未知的控制请求：" + base::Quote(w[0]));
  }
  return r;
}

std::string DefaultControlSocketPath(const std::string& configPath) {
  std::string runtime = platform::EnvValue("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return (std::filesystem::path(runtime) / kSocketName).string();
  return (std::filesystem::path(configPath).parent_path() / "control.sock").string();
}

ControlServer::~ControlServer() { Stop(); }

base::Status ControlServer::Start(const std::string& path, Handler handler) {
  auto sa = unixAddr(path);
  if (!sa) return base::Err(sa.error());
  if (auto fd = dial(path)) {
    ::close(*fd);
    return base::Err("另一个 tessaro-away up 已在运行（" + path + "）");
  }
  auto dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = platform::MkdirAll(dir, 0700); !st) return st;
  }
  // Whatever is left at the path answers nobody (checked above).
  std::error_code ec;
  if (std::filesystem::is_socket(std::filesystem::symlink_status(path, ec)))
    std::filesystem::remove(path, ec);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(std::string("socket: ") + std::strerror(errno));
  // Created 0600 from the start: the umask applies to bind.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa);
  int err = errno;
  ::umask(old);
  if (rc != 0 || ::listen(fd, kControlBacklog) != 0) {
    if (rc == 0) err = errno;
    ::close(fd);
    return base::Err(platform::SysError("bind", path, err));
  }
  fd_ = fd;
  path_ = path;
  handler_ = std::move(handler);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ = ctx;
  cancel_ = cancel;
  thread_ = std::thread([this] {
    base::SetThreadName("away-control");
    loop();
  });
  return base::Status{};
}

void ControlServer::Stop() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

void ControlServer::loop() {
  while (true) {
    auto r = stop_->PollFd(fd_, POLLIN);
    if (!r) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only the same user: the socket's mode says so, and the peer's
    // credentials confirm it.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    auto line = readLine(c, *stop_, kRequestTimeout, kMaxControlLine);
    std::string answer;
    if (!line) {
      answer = base::DumpJSON(base::Json{{"ok", false}, {"error", line.error().Message()}});
    } else if (auto req = ParseControlRequest(*line); !req) {
      answer = base::DumpJSON(base::Json{{"ok", false}, {"error", req.error().Message()}});
    } else {
      answer = handler_(*req);
    }
    (void)sendAll(c, answer + "\n");
    ::close(c);
  }
}

base::Result<std::string> ControlCall(const std::string& path, std::string_view line,
                                      base::Duration timeout) {
  auto fd = dial(path);
  if (!fd) return base::Err(fd.error());
  std::string req(line);
  req += "\n";
  if (!sendAll(*fd, req)) {
    ::close(*fd);
    return base::Err("控制请求发送失败");
  }
  auto answer = readLine(*fd, *base::Context::Background(), timeout, 1 << 24);
  ::close(*fd);
  return answer;
}

}  // namespace tessaro::client
