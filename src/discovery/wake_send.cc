// Sending the console wake-up and the Wake-on-LAN magic packet. Both only
// send; the socket lives for one call.
#include <chrono>

#include "base/strings.h"
#include "discovery/ipv4.h"
#include "discovery/scanner.h"
#include "discovery/socket.h"
#include "discovery/wake.h"
#include "network/socket_sys.h"

namespace tessaro::discovery {

namespace {

using std::chrono::milliseconds;

constexpr int kDefaultWakeAttempts = 3;
constexpr milliseconds kDefaultWakeInterval{120};
constexpr int kWOLRounds = 3;
constexpr milliseconds kWOLRoundPause{50};

// host:port with an IPv4 host, or a name that resolves to one.
std::optional<network::UDPAddr> resolveUDP4(std::string_view text) {
  auto hp = network::SplitHostPort(text);
  // An empty host would mean this machine itself, never a device to wake.
  if (!hp || hp->host.empty()) return std::nullopt;
  if (auto ip = network::ParseIP(hp->host)) {
    if (!ip->Is4()) return std::nullopt;
    return network::UDPAddr{*ip, hp->port};
  }
  // The lookup blocks and is limited to IPv4; only the first result is used. No service is passed,
  // so the port has to be filled in from the text afterwards.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp->host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  // The address is copied out before the list that owns it is freed.
  auto out = network::UDPAddr::FromSockaddr(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (!out || !out->ip.Is4()) return std::nullopt;
  out->port = hp->port;
  return out;
}

}  // namespace

// Checks the credential and the address before opening a socket, so bad input costs no network
// work. The same datagram is then repeated, as UDP may lose any single one. One accepted send
// makes the call succeed even if others fail; it shows that the system took the datagram, not that
// the console woke.
base::Status Scanner::Wake(const base::Context& ctx, std::string_view consoleIP,
                           std::string_view credential) const {
  auto cred = WakeupCredential(credential);
  if (!cred) return base::Err("唤醒凭据格式不对：需要最多 16 位十六进制字符");
  auto target = parseIPv4(base::TrimSpace(consoleIP));
  if (!target) return base::Err(base::Errorf("无效的 PS5 IPv4 地址：{}", consoleIP));
  auto sock = openDiscoverySocket(ctx, BindIP);
  if (!sock) return base::Err(sock.error());

  base::Bytes datagram = WakeupRequest(Kind.empty() ? kKindPS5 : Kind, *cred);
  uint16_t port = effectivePort();
  // Counts below 1 and pauses of zero or less select the defaults: three sends with two pauses of
  // 120 ms, so about 240 ms of waiting.
  int attempts = WakeAttempts >= 1 ? WakeAttempts : kDefaultWakeAttempts;
  base::Duration pause = WakeInterval > base::Duration::zero() ? WakeInterval : kDefaultWakeInterval;
  bool delivered = false;
  std::optional<base::Error> lastErr;
  for (int i = 0; i < attempts; ++i) {
    // The first send happens without a wait, so a context that ends during a pause only cuts off
    // the repeats.
    if (i > 0 && ctx.WaitFor(pause)) break;
    if (auto st = sock->SendTo(datagram, network::UDPAddr{*target, port})) {
      delivered = true;
    } else {
      lastErr = st.error();
    }
  }
  if (delivered) return base::Ok();
  // Reached only when no send was accepted; the error reported is that of the latest attempt.
  if (lastErr) return base::Err(*lastErr);
  return base::Err(ctx.Err().value_or(base::ErrCanceled));
}

base::Status SendWOLToAddrs(const base::Context& ctx, std::string_view mac,
                            const std::vector<std::string>& targets, std::string_view localIP,
                            std::string_view /*iface*/) {
  // The address is parsed first, so a malformed MAC is reported before any name lookup or socket
  // is attempted.
  auto addr = ParseMAC(mac);
  if (!addr) return base::Err(addr.error());
  base::Bytes packet = BuildWOLMagicPacket(*addr);
  std::vector<network::UDPAddr> dests;
  for (const auto& t : targets) {
    // Targets that do not parse or resolve are dropped silently, and the call fails only if none
    // is left. Names are looked up once here, so all rounds use the same addresses.
    if (auto d = resolveUDP4(base::TrimSpace(t))) dests.push_back(*d);
  }
  if (dests.empty()) return base::Err("未指定有效的 WOL 目标地址");
  auto sock = openDiscoverySocket(ctx, base::TrimSpace(localIP));
  if (!sock) return base::Err(sock.error());
  // Without broadcast the unicast targets still work, so a refusal is no failure.
  (void)network::EnableBroadcast(*sock);

  bool delivered = false;
  std::optional<base::Error> lastErr;
  for (int round = 0; round < kWOLRounds; ++round) {
    // The pause separates whole rounds, not single sends: within a round the packet goes to each
    // destination back to back.
    if (round > 0 && ctx.WaitFor(kWOLRoundPause)) break;
    for (const auto& d : dests) {
      if (auto st = sock->SendTo(packet, d)) {
        delivered = true;
      } else {
        // A failed destination does not stop the round, so an unreachable device cannot keep the
        // broadcasts from going out.
        lastErr = st.error();
      }
    }
  }
  if (delivered) return base::Ok();
  if (lastErr) return base::Err(*lastErr);
  return base::Err(ctx.Err().value_or(base::ErrCanceled));
}

// localIP serves twice: as a source for the local /24 broadcast and as the address the socket is
// bound to. An address that does not parse adds no target but is still used for the bind.
base::Status SendWOL(const base::Context& ctx, std::string_view mac, std::string_view deviceIP,
                     std::string_view broadcastIP, std::string_view localIP, std::string_view iface) {
  return SendWOLToAddrs(ctx, mac, buildWOLTargets(deviceIP, broadcastIP, localIP), localIP, iface);
}

}  // namespace tessaro::discovery
