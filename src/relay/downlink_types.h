// The downlink pieces a session holds: traffic classes, the pacer, the media
// ring and the adaptive FEC controller. Interim forms live here until the
// protocol package's own ones are in place; they keep the same contracts
// with less refinement (no token-bucket pacing, no adaptive FEC levels).
// Not thread-safe: the owner holds the session's downlink mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "protocol/fec.h"
#include "protocol/fec_rs.h"
#include "protocol/packets.h"

namespace tessaro::relay {

enum DownlinkClass : int {
  DownlinkControl = 0,
  DownlinkAudio = 1,
  DownlinkRetransmit = 2,
  DownlinkAudioAux = 3,
  DownlinkVideo = 4,
  DownlinkParity = 5,
};

inline bool IsImmediate(DownlinkClass c) { return c >= DownlinkControl && c <= DownlinkAudioAux; }

// 0 default (remote play), 1 PC game streaming, 2 raw UDP.
inline int ParseStreamClassifierMode(std::string_view text) {
  std::string t = base::ToLowerASCII(base::TrimSpace(text));
  if (t == "moonlight" || t == "sunshine" || t == "apollo") return 1;
  if (t == "raw" || t == "udp" || t == "generic") return 2;
  return 0;
}

inline DownlinkClass ClassifyDownlinkWithMode(base::ByteView p, int mode) {
  size_t n = p.size();
  if (mode == 1) {
    if (n <= 64) return DownlinkControl;
    if (p[0] < 0x80 || p[0] > 0xBF || n > 512) return DownlinkVideo;
    return DownlinkAudio;
  }
  if (mode == 2) return n > 96 ? DownlinkVideo : DownlinkControl;
  if (n == 0) return DownlinkControl;
  uint8_t type = p[0] & 0x0F;
  if (type == 2 && n > 23) return DownlinkVideo;
  if (type != 3 || n < 20) return DownlinkControl;
  size_t pos = (p[0] & 0x10) ? 22 : 19;
  if (pos < n && p[pos] == 2) return DownlinkAudioAux;
  return DownlinkAudio;
}

struct QueuedPacket {
  base::Bytes Payload;
  DownlinkClass Kind = DownlinkControl;
  uint16_t RetransmitSeq = 0;
  base::MonoTime EnqueuedAt{};
  bool IsRSFEC = false;
};

struct PacerWake {
  base::Duration Delay{};
  bool Pending = false;
};

// Immediate classes leave first in class order, then paced packets in
// arrival order, with no rate limit.
class DownlinkPacer {
 public:
  bool PacingEnabled = false;

  void Enqueue(QueuedPacket p, base::MonoTime now) {
    (void)now;
    if (IsImmediate(p.Kind)) {
      auto& q = immediate_[p.Kind];
      q.push_back(std::move(p));
      return;
    }
    while (paced_.size() >= kMaxPaced) {
      auto parity = std::find_if(paced_.begin(), paced_.end(),
                                 [](const QueuedPacket& q) { return q.Kind == DownlinkParity; });
      paced_.erase(parity != paced_.end() ? parity : paced_.begin());
    }
    paced_.push_back(std::move(p));
  }
  void DequeueDueInto(std::vector<QueuedPacket>& out, base::MonoTime now, int max) {
    (void)now;
    if (max <= 0) max = 128;
    for (auto& q : immediate_) {
      while (!q.empty() && static_cast<int>(out.size()) < max) {
        out.push_back(std::move(q.front()));
        q.pop_front();
      }
    }
    while (!paced_.empty() && static_cast<int>(out.size()) < max) {
      out.push_back(std::move(paced_.front()));
      paced_.pop_front();
    }
  }
  PacerWake NextWakeDelay(base::MonoTime now) const {
    (void)now;
    return PacerWake{base::Duration::zero(), HasPending()};
  }
  bool HasPending() const {
    for (const auto& q : immediate_) {
      if (!q.empty()) return true;
    }
    return !paced_.empty();
  }
  size_t PacedCount() const { return paced_.size(); }
  void ApplyLinkFeedback(const protocol::LinkFeedback& fb, base::MonoTime now) {
    (void)fb;
    (void)now;
  }
  void SetLossy(bool lossy) { lossy_ = lossy; }
  void ClearBandwidthCeiling() {}
  void Reset() {
    for (auto& q : immediate_) q.clear();
    paced_.clear();
    lossy_ = false;
  }

 private:
  static constexpr size_t kMaxPaced = 1024;
  std::array<std::deque<QueuedPacket>, 4> immediate_;
  std::deque<QueuedPacket> paced_;
  bool lossy_ = false;
};

// Recently sent media by sequence, for NACK answers.
class MediaRingBuffer {
 public:
  MediaRingBuffer() : slots_(kSlots) {}
  uint16_t StoreOwned(base::Bytes payload, base::MonoTime now) {
    uint16_t seq = next_++;
    auto& s = slots_[seq & (kSlots - 1)];
    s.occupied = true;
    s.seq = seq;
    s.at = now;
    s.payload = std::move(payload);
    return seq;
  }
  std::optional<base::ByteView> Lookup(uint16_t seq, base::MonoTime now, base::Duration maxAge) const {
    if (maxAge <= base::Duration::zero()) maxAge = std::chrono::milliseconds(400);
    const auto& s = slots_[seq & (kSlots - 1)];
    if (!s.occupied || s.seq != seq || now - s.at > maxAge) return std::nullopt;
    return base::ByteView(s.payload.data(), s.payload.size());
  }
  void Reset() {
    for (auto& s : slots_) s = slot{};
    next_ = 0;
  }

 private:
  static constexpr size_t kSlots = 4096;
  struct slot {
    bool occupied = false;
    uint16_t seq = 0;
    base::MonoTime at{};
    base::Bytes payload;
  };
  std::vector<slot> slots_;
  uint16_t next_ = 0;
};

// Asks for no parity: the session's downlink relies on NACK retransmission.
class AdaptiveFECController {
 public:
  protocol::FECConfig Update(const protocol::LinkFeedback& fb, base::MonoTime now) {
    (void)fb;
    (void)now;
    return {};
  }
  protocol::FECConfig NoteNack(int count, base::MonoTime now) {
    (void)count;
    (void)now;
    return {};
  }
  protocol::RSFECConfig CurrentRSConfig(base::MonoTime now) const {
    (void)now;
    return {};
  }
  void ResetRTTBaseline() {}
  void Reset() {}
};

}  // namespace tessaro::relay
