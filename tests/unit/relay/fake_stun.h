// A STUN server on loopback that answers one binding request with the
// mapping it is given (after another server's answer, when named; for
// another transaction, when told to), as the STUN servers a probe asks.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "network/address.h"
#include "network/udp.h"
#include "test_support.h"

namespace tessaro::relay::testing {

class FakeSTUN {
 public:
  FakeSTUN(std::string mappedIP, uint16_t mappedPort, const FakeSTUN* after = nullptr, bool garbage = false)
      : sock_(std::move(*network::ListenUDP4(*base::Context::Background(), "127.0.0.1:0"))) {
    thread_ = std::thread([this, mappedIP, mappedPort, after, garbage] {
      uint8_t buf[1500];
      auto got = sock_.RecvFrom(*base::Context::Background(), buf, std::chrono::seconds(3));
      if (!got || got->size < 20) return;
      if (after != nullptr) eventually([&] { return after->answered(); }, std::chrono::milliseconds(5000));
      base::Bytes resp = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
      resp.insert(resp.end(), buf + 8, buf + 20);  // the transaction ID
      auto ip = network::ParseIP(mappedIP)->To4();
      uint16_t xport = mappedPort ^ 0x2112;
      resp.insert(resp.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(xport >> 8), uint8_t(xport & 0xFF),
                               uint8_t((*ip)[0] ^ 0x21), uint8_t((*ip)[1] ^ 0x12), uint8_t((*ip)[2] ^ 0xA4),
                               uint8_t((*ip)[3] ^ 0x42)});
      if (garbage) resp[8] ^= 0xFF;  // another transaction: must not count
      (void)sock_.SendTo(resp, got->from);
      answered_ = true;
    });
  }
  ~FakeSTUN() {
    sock_.Shutdown();
    thread_.join();
  }
  network::HostPort addr() const { return {"127.0.0.1", sock_.LocalAddr().port}; }
  bool answered() const { return answered_; }

 private:
  network::UDPSocket sock_;
  std::thread thread_;
  std::atomic<bool> answered_{false};
};

}  // namespace tessaro::relay::testing
