// The read loop of a probing socket in a test: every datagram that arrives
// is handed to the STUN probe, as the relay's read loop does. POSIX only.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "relay/controlplane/stun_probe.h"

namespace tessaro::relay::testing {

// Reads the probing socket and delivers every datagram, until stopped.
class AnswerPump {
 public:
  AnswerPump(StunProbe& probe, relaySocketPtr sock) : probe_(probe), sock_(std::move(sock)) {
    thread_ = std::thread([this] {
      uint8_t buf[1500];
      while (!stop_) {
        pollfd p{sock_->fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ssize_t n = ::recvfrom(sock_->fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n > 0) {
          probe_.Deliver(base::ByteView(buf, size_t(n)),
                         UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len));
        }
      }
    });
  }
  ~AnswerPump() {
    stop_ = true;
    thread_.join();
  }

 private:
  StunProbe& probe_;
  relaySocketPtr sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessaro::relay::testing
