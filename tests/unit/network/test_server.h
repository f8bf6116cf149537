// A scripted TCP server on 127.0.0.1 for client tests: each accepted
// connection runs the handler on its own thread with the socket and the
// request head (and body, when Content-Length says so) already read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 16);
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    pipe(stop_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    (void)!write(stop_[1], "x", 1);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }

  int Port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // True once the server is stopping: long handlers poll it to end early.
  bool Stopping() const { return stopping_; }
  // Waits up to `ms` on the stop pipe; true when the server is stopping.
  bool WaitStop(int ms) const {
    pollfd p{stop_[0], POLLIN, 0};
    return poll(&p, 1, ms) > 0 || stopping_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  static void Send(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      poll(p, 2, -1);
      if (p[1].revents) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        std::string req = readRequest(c);
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req);
        }
        handler_(c, req);
        close(c);
      });
    }
  }

  std::string readRequest(int c) {
    std::string req;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      pollfd p[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, 5000) <= 0 || p[1].revents) break;
      ssize_t n = recv(c, buf, sizeof(buf), 0);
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
  int stop_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace tessaro::network::testing
