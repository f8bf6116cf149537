// Forwards are the away client's local listeners: a TCP port whose every
// connection becomes one TCP stream to a LAN host, a UDP port carried by one
// UDP tunnel, and a SOCKS5 proxy whose CONNECT requests become TCP streams.
// They run over whatever session the Uplink holds at the moment; a
// connection accepted while there is none waits briefly for one.
//
// Forwards owns its listening sockets and one thread per listener and per
// connection (two for a TCP connection); Stop closes them all and waits.
// Start and Stop are called from one thread; Status from any.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/away_config.h"
#include "client/uplink.h"

namespace tessaro::client {

class Forwards {
 public:
  Forwards(Uplink& uplink, std::function<void(const std::string&)> log);
  ~Forwards();
  Forwards(const Forwards&) = delete;
  Forwards& operator=(const Forwards&) = delete;

  // Binds every listener; when one cannot be bound (a port in use) nothing
  // stays open and the error says which.
  base::Status Start(const std::vector<Forward>& forwards);
  void Stop();

  // [{"kind","forward","listen","open","total","refused"}]
  base::Json Status();

 private:
  struct listener {
    Forward fwd;
    network::UDPAddr bound;  // what the system gave (the port of a 0 asked for)
    int fd = -1;
    std::atomic<uint64_t> open{0}, total{0}, refused{0};
  };
  void acceptLoop(listener& l);
  void udpLoop(listener& l);
  void serveTCP(listener& l, int fd);
  void serveSOCKS(listener& l, int fd);
  // Carries bytes both ways between `fd` and the stream until either ends.
  void pump(const std::shared_ptr<Connection>& conn, uint16_t id, int fd);
  void spawn(std::function<void()> fn);
  void log(const std::string& line);

  Uplink& uplink_;
  std::function<void(const std::string&)> log_;
  base::ContextPtr stop_;
  base::CancelFunc cancel_;
  std::vector<std::unique_ptr<listener>> listeners_;
  // Every thread runs detached and is counted here; Stop waits for zero.
  std::mutex threadsMu_;
  std::condition_variable threadsCv_;
  int running_ = 0;
};

}  // namespace tessaro::client
