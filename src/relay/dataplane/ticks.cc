// The ticker's rounds: reliable retransmission and session expiry, and the
// forwarding-rate window. SessionTicker decides when they run.
#include "base/thread_scratch.h"
#include "protocol/packets.h"
#include "relay/dataplane/data_plane.h"
#include "relay/dataplane/session.h"
#include "relay/wire.h"

namespace tessaro::relay {

namespace {

constexpr double kMinThroughputWindowSec = 0.8;

// A send prepared under the lock and performed after it.
struct pendingSend {
  relaySocketPtr sock;
  UDPAddr addr;
  base::Bytes wire;
};

}  // namespace

std::string sessionSummary(const sessionState& s) {
  std::string out =
      fmt::format("{}，共转发 {} 包，NACK 补包 {} 次", s.clientName, s.packets.load(), s.nacks.load());
  uint64_t fec = s.fecPackets.load();
  uint64_t recovered = s.fecRecovered.load();
  if (fec != 0 || recovered != 0) out += fmt::format("，FEC 发包 {} / 现场直修 {}", fec, recovered);
  if (uint64_t dedup = s.uplinkDedupDropped.load(); dedup != 0)
    out += fmt::format("，上行双发去重 {}", dedup);
  return out;
}

void DataPlane::tickerLoop(base::ContextPtr stop) {
  table_.Ticker().Run(*stop, {[this] { tickRetransmitsAndTimeouts(); }, [this] { tickThroughputWindow(); }});
}

void DataPlane::tickRetransmitsAndTimeouts() {
  struct retransmitScratch {
    protocol::WireFrames frames;
  };
  protocol::WireFrames& frames = base::ThreadScratch<retransmitScratch>().frames;
  std::vector<pendingSend> sends;
  std::vector<std::string> lines;
  auto now = base::MonoNow();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    std::vector<std::shared_ptr<sessionState>> expired;
    table_.ForEach([&](const std::shared_ptr<sessionState>& s) {
      frames.clear();
      bool failed = s->reliable.DueRetransmitsInto(now, frames);
      if (failed || now - s->lastHeard > timings_.sessionIdleTimeout) {
        expired.push_back(s);
        return;
      }
      for (base::ByteView frame : frames) {
        pendingSend ps;
        auto wire =
            sealPacket(ps.wire, protocol::TypeReliable, s->id, s->nextServerNonce(), frame, *s->sessionAEAD);
        if (!wire) continue;
        ps.wire.resize(wire->size());
        ps.sock = s->replySock;
        ps.addr = s->clientAddr;
        sends.push_back(std::move(ps));
      }
    });
    for (auto& s : expired) {
      endSessionLocked(s);
      lines.push_back(fmt::format("会话已超时清理（{}）", sessionSummary(*s)));
    }
  }
  for (auto& ps : sends) {
    if (ps.sock) ps.sock->send(ps.wire, ps.addr);
  }
  for (auto& line : lines) log(line);
  if (!lines.empty()) host_.DataPlaneChanged(true);
}

void DataPlane::recordSessionEndedLocked(const sessionState& s) {
  auto dur = base::MonoNow() - s.connectedAt;
  if (dur < base::Duration::zero()) dur = base::Duration::zero();
  completedSessionSec_ += std::chrono::duration<double>(dur).count();
  lastDisconnectedClient_ = s.clientName;
  lastDisconnectedDur_ = dur;
}

void DataPlane::tickThroughputWindow() {
  auto now = base::MonoNow();
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) return;
  double elapsed = std::chrono::duration<double>(now - rateWindowStart_).count();
  if (!table_.Empty()) {
    if (elapsed >= kMinThroughputWindowSec) {
      uint64_t taken = rateWindowBytes_.exchange(0);
      currentBytesPerSecond_ = static_cast<uint64_t>(static_cast<double>(taken) / elapsed);
      rateWindowStart_ = now;
    }
    return;
  }
  currentBytesPerSecond_ = 0;
  rateWindowBytes_ = 0;
  rateWindowStart_ = now;
}

}  // namespace tessaro::relay
