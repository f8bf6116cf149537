// A scripted TCP server on 127.0.0.1 for client tests: each accepted
// connection runs the handler on its own thread with the socket and the
// request head (and body, when Content-Length says so) already read. The
// same code serves BSD sockets and Winsock: the stop signal is a wake
// descriptor of the base layer, the waits go through its poll, and sockets
// close through the network layer's CloseSocket.
#pragma once

#include "base/wake_fd.h"
#include "network/socket_sys.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Winsock raises no signal
#endif

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::network::testing {

class ScriptedServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    sys::StartSockets();
    int err = 0;
    stop_ = base::sys::NewWakeFd(&err);
    fd_ = int(socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 16);
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    base::sys::SignalWakeFd(stop_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    sys::CloseSocket(fd_);
    base::sys::CloseWakeFd(stop_);
  }

  int Port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // True once the server is stopping: long handlers poll it to end early.
  bool Stopping() const { return stopping_; }
  // Waits up to `ms` on the stop pipe; true when the server is stopping.
  bool WaitStop(int ms) const {
    base::sys::PollEntry p{stop_, base::kPollIn, 0};
    return Poll(&p, 1, ms) > 0 || stopping_;
  }
  // The base layer's poll, for sockets and wake descriptors alike.
  static int Poll(base::sys::PollEntry* entries, int count, int ms) {
    std::string error;
    return base::sys::PollFds(entries, count, ms, &error);
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  static void Send(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

 private:
  void acceptLoop() {
    for (;;) {
      base::sys::PollEntry p[2] = {{fd_, base::kPollIn, 0}, {stop_, base::kPollIn, 0}};
      Poll(p, 2, -1);
      if (p[1].revents) return;
      int c = int(accept(fd_, nullptr, nullptr));
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        std::string req = readRequest(c);
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req);
        }
        handler_(c, req);
        sys::CloseSocket(c);
      });
    }
  }

  std::string readRequest(int c) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      base::sys::PollEntry p[2] = {{c, base::kPollIn, 0}, {stop_, base::kPollIn, 0}};
      if (Poll(p, 2, 5000) <= 0 || p[1].revents) break;
      long n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
      auto end = req.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        size_t body = 0;
        auto cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) body = std::stoul(req.substr(cl + 16));
        need = end + 4 + body;
      }
    }
    return req;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  int stop_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace tessaro::network::testing
