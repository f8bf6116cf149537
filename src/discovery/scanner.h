// Console discovery over the PlayStation device discovery protocol: a text
// protocol in the style of HTTP carried in single UDP datagrams. A Scanner is a
// plain parameter record passed by value; its probes keep no state between
// calls, each opens its own socket, and several may run at once from different
// threads. The probes block their caller for the whole collection window
// (about 1.55 s with NewPS5Scanner, plus up to 0.8 s when consoles answered).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "discovery/console_info.h"

namespace tessaro::discovery {

inline constexpr const char* kKindPS5 = "ps5";
inline constexpr const char* kKindPS4 = "ps4";

struct Scanner {
  std::string Kind;       // "ps5" or "ps4"; empty means "ps5"
  std::string BindIP;     // local address of the probe socket; empty: any
  std::string Interface;  // the interface BindIP belongs to; carried for callers, not consulted here
  base::Duration ResponseTimeout{};  // final collection window; <= 0 means 1 s
  base::Duration RetryInterval{};    // window after every round but the last; <= 0 means 350 ms
  int Attempts = 0;                  // probe rounds; < 1 means 1
  uint16_t Port = 0;                 // destination port; 0 means the kind's default
  int WakeAttempts = 0;              // wake-up datagrams; < 1 means 3
  base::Duration WakeInterval{};     // pause between wake-ups; <= 0 means 120 ms

  // Sends the search datagram to every address (texts that are not IP
  // addresses are skipped), collects the replies and measures a round-trip
  // time for every console that answered. The result is sorted by IPSortKey.
  // The only error is a probe socket that cannot be opened. A cancelled
  // context ends the collection early; what was gathered is still returned.
  base::Result<std::vector<ConsoleInfo>> ProbeIPs(const base::Context& ctx,
                                                  const std::vector<std::string>& ips) const;
  // ProbeIPs over prefix.1 .. prefix.254 less the skip set; prefix is the
  // first three octets of a /24 ("192.168.1"). An empty prefix finds nothing.
  base::Result<std::vector<ConsoleInfo>> ScanSubnet(const base::Context& ctx, std::string_view prefix,
                                                    const std::set<std::string>& skip) const;
  // Sends the wake-up datagram, authenticated by the registration credential
  // (1 to 16 hexadecimal digits), WakeAttempts times to the console. A
  // cancelled context stops the remaining sends.
  base::Status Wake(const base::Context& ctx, std::string_view consoleIP, std::string_view credential) const;

  uint16_t effectivePort() const;
};

// Kind "ps5", ResponseTimeout 1.2 s, RetryInterval 350 ms, Attempts 2.
Scanner NewPS5Scanner();

// Only the exact text "ps4" selects the PS4 row; anything else is a PS5.
std::string_view ProtocolVersion(std::string_view kind);
uint16_t DiscoveryPort(std::string_view kind);

// The 60-byte search datagram of the kind.
base::Bytes SearchRequest(std::string_view kind);

// A parsed reply to the search datagram.
struct Response {
  int StatusCode = 0;
  std::string StatusLine;
  std::map<std::string, std::string> Headers;  // lower-case name -> trimmed value

  std::string HostID() const { return header("host-id"); }
  std::string HostName() const { return header("host-name"); }
  std::string HostType() const { return header("host-type"); }
  std::string RunningAppName() const { return header("running-app-name"); }
  // "ready" for 200, "standby" for 620, "unknown" otherwise.
  std::string State() const;
  // The console kind named by the version header or the host type, else the
  // fallback, else "ps5".
  std::string InferredKind(std::string_view fallback) const;

 private:
  std::string header(const std::string& name) const;
};

// Any bytes give a Response or nullopt (not a reply).
std::optional<Response> ParseResponse(base::ByteView datagram);

// Four dotted decimal parts of 0..255 with a first part from 1 to 223: a
// unicast IPv4 source worth listening to.
bool IsUsableSourceIP(std::string_view ip);
// The IPv4 address (IPv4-mapped IPv6 included) as a big-endian number; 0 for
// anything else.
uint32_t IPSortKey(std::string_view ip);

}  // namespace tessaro::discovery
