// The probe: search datagrams out in rounds, replies collected into one map
// keyed by responder, then one more exchange per console for a round-trip
// time. A probe owns one socket and one receive buffer from start to return.
#include <algorithm>
#include <map>

#include "discovery/console_limits.h"
#include "discovery/ipv4.h"
#include "discovery/probe_trace.h"
#include "discovery/scanner.h"
#include "discovery/socket.h"

namespace tessaro::discovery {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultResponseTimeout{1000};
constexpr milliseconds kDefaultRetryInterval{350};
constexpr milliseconds kRoundTripWindow{800};
constexpr size_t kReceiveBuffer = 4096;
constexpr int kFirstHost = 1;
constexpr int kLastHost = 254;

ConsoleInfo consoleFromReply(const Response& r, const std::string& ip, const std::string& kind) {
  ConsoleInfo c;
  c.HostID = r.HostID();
  c.Name = r.HostName();
  if (c.Name.empty()) c.Name = ip;
  c.IP = ip;
  c.Kind = r.InferredKind(kind);
  c.State = r.State();
  c.RunningAppName = r.RunningAppName();
  return CleanConsoleInfo(std::move(c));
}

int64_t roundTripMillis(base::Duration elapsed) {
  // Nearest millisecond, halves away from zero; a reply never takes 0 ms.
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // 1499 us gives 1 and 1500 us gives 2; 200 us gives 0, which the next line raises to 1 because 0
  // stands for "not measured" in ConsoleInfo.
  int64_t ms = (us + 500) / 1000;
  return std::max<int64_t>(ms, 1);
}

class Probe {
 public:
  Probe(const Scanner& s, const base::Context& ctx, const network::UDPSocket& sock, ProbeTrace* trace)
      : ctx_(ctx),
        sock_(sock),
        trace_(trace),
        kind_(s.Kind.empty() ? kKindPS5 : s.Kind),
        port_(s.effectivePort()),
        request_(SearchRequest(kind_)),
        buf_(kReceiveBuffer) {}

  void run(const Scanner& s, const std::vector<network::IP>& targets) {
    int attempts = std::max(1, s.Attempts);
    base::Duration retry = s.RetryInterval > base::Duration::zero() ? s.RetryInterval : kDefaultRetryInterval;
    base::Duration final =
        s.ResponseTimeout > base::Duration::zero() ? s.ResponseTimeout : kDefaultResponseTimeout;
    // Each round sends to all targets again, including those that have answered, since a datagram
    // may get lost. With NewPS5Scanner's values the first window lasts 350 ms and the last 1200
    // ms.
    for (int round = 1; round <= attempts && !ctx_.IsDone(); ++round) {
      sendRound(targets);
      collect(base::MonoNow() + (round < attempts ? retry : final));
    }
    if (trace_) trace_->collectEnd = base::MonoNow();
    if (!found_.empty() && !ctx_.IsDone()) measureRoundTrips();
  }

  std::vector<ConsoleInfo> results() const {
    std::vector<ConsoleInfo> out;
    out.reserve(found_.size());
    for (const auto& [ip, c] : found_) out.push_back(c);
    std::stable_sort(out.begin(), out.end(), [](const ConsoleInfo& a, const ConsoleInfo& b) {
      return IPSortKey(a.IP) < IPSortKey(b.IP);
    });
    return out;
  }

 private:
  void sendRound(const std::vector<network::IP>& targets) {
    ProbeTrace::Round r;
    r.sendStart = base::MonoNow();
    for (const auto& t : targets) {
      // A target that cannot be reached is simply never heard from.
      if (sock_.SendTo(request_, network::UDPAddr{t, port_})) {
        ++r.sent;
      } else {
        ++r.failed;
      }
    }
    r.sendEnd = base::MonoNow();
    if (trace_) trace_->rounds.push_back(r);
  }

  void collect(base::MonoTime deadline) {
    while (base::MonoNow() < deadline) {
      auto got = receiveBefore(sock_, ctx_, deadline, buf_);
      if (!got) return;
      if (!got->from.ip.Is4()) continue;
      std::string ip = got->from.ip.String();
      if (!IsUsableSourceIP(ip)) continue;
      auto reply = ParseResponse(base::ByteView(buf_.data(), got->size));
      if (!reply) continue;
      ConsoleInfo c = consoleFromReply(*reply, ip, kind_);
      if (c.HostID.empty()) continue;
      auto it = found_.find(ip);
      // One host answering with spoofed sources could otherwise plant a
      // console for every address; the first ones heard are kept.
      if (it == found_.end() && found_.size() >= kMaxConsoles) continue;
      // A console seen ready stays ready for this probe: a late standby
      // answer is an echo of an earlier state, not news.
      if (it != found_.end() && it->second.State == kStateReady && c.State != kStateReady) continue;
      found_[ip] = std::move(c);
    }
  }

  // Sends one more request to each console found and times the first valid reply from its address.
  // A console that does not answer in the window stays in the results with RoundTripMs 0.
  void measureRoundTrips() {
    std::map<std::string, base::MonoTime> pending;
    for (const auto& [ip, c] : found_) {
      auto addr = network::ParseIP(ip);
      // Taken before the send, so the time spent sending counts towards the round trip.
      pending[ip] = base::MonoNow();
      if (addr) (void)sock_.SendTo(request_, network::UDPAddr{*addr, port_});
    }
    // One window shared by all consoles, not one for each; the loop ends sooner once nobody is
    // pending.
    base::MonoTime deadline = base::MonoNow() + kRoundTripWindow;
    while (!pending.empty() && base::MonoNow() < deadline) {
      auto got = receiveBefore(sock_, ctx_, deadline, buf_);
      if (!got) break;
      // Read before the parsing below, so that work is not counted in the time.
      base::MonoTime arrived = base::MonoNow();
      if (!got->from.ip.Is4()) continue;
      auto it = pending.find(got->from.ip.String());
      if (it == pending.end()) continue;
      if (!ParseResponse(base::ByteView(buf_.data(), got->size))) continue;
      found_[it->first].RoundTripMs = roundTripMillis(arrived - it->second);
      // Erasing the entry makes a second reply from the same console fall out at the lookup above
      // instead of overwriting the time.
      pending.erase(it);
      if (trace_) ++trace_->roundTripAnswers;
    }
  }

  const base::Context& ctx_;
  const network::UDPSocket& sock_;
  ProbeTrace* trace_;
  std::string kind_;
  uint16_t port_;
  base::Bytes request_;
  base::Bytes buf_;
  std::map<std::string, ConsoleInfo> found_;
};

}  // namespace

Scanner NewPS5Scanner() {
  Scanner s;
  s.Kind = kKindPS5;
  s.ResponseTimeout = milliseconds(1200);
  s.RetryInterval = milliseconds(350);
  s.Attempts = 2;
  return s;
}

// An empty Kind gets the PS5 port, in line with the kind the Probe constructor falls back to.
uint16_t Scanner::effectivePort() const { return Port != 0 ? Port : DiscoveryPort(Kind); }

base::Result<std::vector<ConsoleInfo>> probeIPsTraced(const Scanner& s, const base::Context& ctx,
                                                      const std::vector<std::string>& ips,
                                                      ProbeTrace* trace) {
  // Cleared first, so a trace used again holds nothing from an earlier probe.
  if (trace) *trace = ProbeTrace{};
  if (trace) trace->start = base::MonoNow();
  std::vector<ConsoleInfo> none;
  // Returns before a socket is opened, so an empty list cannot fail.
  if (ips.empty()) return none;
  auto sock = openDiscoverySocket(ctx, s.BindIP);
  if (!sock) return base::Err(sock.error());
  std::vector<network::IP> targets;
  targets.reserve(ips.size());
  for (const auto& text : ips) {
    // Duplicates are kept: an address listed twice gets two datagrams a round but yields one
    // result.
    if (auto ip = network::ParseIP(text)) targets.push_back(*ip);
  }
  Probe probe(s, ctx, *sock, trace);
  probe.run(s, targets);
  if (trace) trace->end = base::MonoNow();
  return probe.results();
}

base::Result<std::vector<ConsoleInfo>> Scanner::ProbeIPs(const base::Context& ctx,
                                                         const std::vector<std::string>& ips) const {
  return probeIPsTraced(*this, ctx, ips, nullptr);
}

std::vector<std::string> subnetCandidates(std::string_view prefix, const std::set<std::string>& skip) {
  std::vector<std::string> candidates;
  if (prefix.empty()) return candidates;
  candidates.reserve(kLastHost);
  for (int n = kFirstHost; n <= kLastHost; ++n) {
    std::string ip = std::string(prefix) + "." + std::to_string(n);
    if (!skip.count(ip)) candidates.push_back(std::move(ip));
  }
  return candidates;
}

base::Result<std::vector<ConsoleInfo>> Scanner::ScanSubnet(const base::Context& ctx, std::string_view prefix,
                                                           const std::set<std::string>& skip) const {
  return ProbeIPs(ctx, subnetCandidates(prefix, skip));
}

}  // namespace tessaro::discovery
