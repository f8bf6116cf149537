// StunProbe finds the relay socket's public mapping: it sends a binding
// request to every STUN server from the socket it is given (only that
// socket's NAT mapping is worth advertising) and matches the answers, which
// arrive on that socket's read loop and are handed in through Deliver. Two
// answers with different ports mean a symmetric NAT. One probe runs at a time
// (the caller serialises them); the probe's state and the server list are
// under the probe's own lock, never held while it sends, looks up a name or
// waits. Every call is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "network/address.h"
#include "relay/udp_socket.h"

namespace tessaro::relay {

class StunProbe {
 public:
  // IPv4 addresses of a server's host name; empty: lookupIPv4.
  using Lookup = std::function<std::vector<std::string>(const base::ContextPtr&, const std::string&)>;

  explicit StunProbe(std::vector<network::HostPort> servers) : servers_(std::move(servers)) {}
  StunProbe(const StunProbe&) = delete;
  StunProbe& operator=(const StunProbe&) = delete;

  struct Result {
    std::string ip;
    uint16_t port = 0;
    bool symmetric = false;
  };
  // The mapping the first answer names, once every server answered or the
  // timeout passed with at least one answer; nothing without any.
  std::optional<Result> Probe(const base::ContextPtr& ctx, const relaySocketPtr& sock,
                              base::Duration timeout);
  // A STUN success datagram from `from` arrived on the probing socket.
  void Deliver(base::ByteView packet, const UDPAddr& from);

  // Test seams: the servers asked and the name lookup.
  void SetServers(std::vector<network::HostPort> servers);
  void SetLookup(Lookup lookup);

 private:
  struct waiter;

  std::mutex mu_;
  std::vector<network::HostPort> servers_;
  Lookup lookup_;
  std::shared_ptr<waiter> current_;  // the probe in progress
};

}  // namespace tessaro::relay
