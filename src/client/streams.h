// Streams is the peer side of the relay's bridges: TCP streams (channel 1)
// carried as reliable messages, and UDP tunnels (channel 2) whose datagrams
// travel as sealed tunnel-data packets. It installs the client's handlers for
// both channels and keeps, per stream or tunnel, what arrived until a reader
// takes it. Thread-safe; reads block with a time-out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "client/client.h"

namespace tessaro::client {

class Streams {
 public:
  explicit Streams(Client& client);
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Opens a TCP stream to target:port through the relay and waits for the
  // result; the error is the relay's refusal or dial text.
  base::Result<uint16_t> OpenTCP(const std::string& target, uint16_t port,
                                 base::Duration timeout = kDefaultReplyTimeout);
  // Queues data on the stream in messages the relay accepts (at most 896
  // bytes each), waiting for the phone's window. False when `stop` ends or
  // the session failed.
  bool WriteTCP(uint16_t id, base::ByteView data, const base::Context& stop);
  // The next data that arrived, nullopt after the time-out. `closed` turns
  // true once the relay closed the stream and nothing is left to read.
  std::optional<base::Bytes> ReadTCP(uint16_t id, base::Duration timeout, bool& closed);
  void CloseTCP(uint16_t id);
  // Forgets a finished stream and what it still held.
  void ReleaseTCP(uint16_t id);
  // How many close notices the relay sent for the stream.
  int TCPCloseNotices(uint16_t id);

  base::Result<uint16_t> OpenUDP(const std::string& target, uint16_t port,
                                 base::Duration timeout = kDefaultReplyTimeout);
  base::Status SendUDP(uint16_t id, base::ByteView payload);
  std::optional<base::Bytes> RecvUDP(uint16_t id, base::Duration timeout);
  void CloseUDP(uint16_t id);
  // True once the relay sent the tunnel's close notice.
  bool UDPClosedByRelay(uint16_t id);
  // Waits for that notice.
  bool AwaitUDPClose(uint16_t id, base::Duration timeout);

 private:
  struct pipe {
    std::optional<std::pair<bool, std::string>> opened;  // status, error text
    std::deque<base::Bytes> inbox;
    int closeNotices = 0;
  };
  void onMessage(uint8_t channel, uint8_t subType, base::Bytes body);
  base::Result<uint16_t> open(uint8_t channel, const std::string& target, uint16_t port,
                              base::Duration timeout);

  Client& client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint16_t, pipe> tcp_;
  std::map<uint16_t, pipe> udp_;
  uint16_t nextTCP_ = 1;
  uint16_t nextUDP_ = 1;
};

}  // namespace tessaro::client
