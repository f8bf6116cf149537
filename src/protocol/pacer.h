// The downlink pacer of one session: console media gets a traffic class,
// small latency-critical classes leave at once in class order, and video and
// FEC parity are released by a token bucket whose rate follows the measured
// input rate, a ceiling learned from the phone's link feedback, and the
// backlog. The pacer has no lock: the session's downlink mutex guards every
// call. Time comes in as `now`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "protocol/packet_buffer.h"
#include "protocol/packets.h"

namespace tessaro::protocol {

enum DownlinkClass : uint8_t {
  DownlinkControl = 0,     // small packets and everything unclassified
  DownlinkAudio = 1,       // audio-like packets
  DownlinkRetransmit = 2,  // media sent again on the phone's NACK
  DownlinkAudioAux = 3,    // audio packets carrying the auxiliary marker
  DownlinkVideo = 4,       // video and other bulk packets
  DownlinkParity = 5,      // FEC parity, sacrificed first on overflow
};
inline constexpr int kDownlinkClassCount = 6;

// Classes 0 to 3 skip the token bucket.
constexpr bool IsImmediate(DownlinkClass k) { return k <= DownlinkAudioAux; }

// How console traffic is recognised: PlayStation remote play (Takion headers),
// PC game streaming (RTP), or plain UDP sorted by size alone.
enum StreamClassifierMode : uint8_t {
  StreamModeDefault = 0,
  StreamModePCGame = 1,
  StreamModeRawUDP = 2,
};

// "moonlight", "sunshine", "apollo" → PC game; "raw", "udp", "generic" → raw;
// anything else → default. Case and surrounding white space are ignored.
StreamClassifierMode ParseStreamClassifierMode(std::string_view text);
DownlinkClass ClassifyDownlinkWithMode(base::ByteView payload, StreamClassifierMode mode);

// The payload is Buffer when one is set (shared with the media ring, no
// copy), otherwise Payload.
struct QueuedPacket {
  base::Bytes Payload;
  PacketBuffer Buffer;
  DownlinkClass Kind = DownlinkControl;
  uint16_t RetransmitSeq = 0;  // media sequence, for DownlinkRetransmit
  base::MonoTime EnqueuedAt{};
  bool IsRSFEC = false;  // for DownlinkParity: Reed-Solomon rather than XOR

  size_t PayloadSize() const { return Buffer ? Buffer.size() : Payload.size(); }
  base::ByteView PayloadView() const { return Buffer ? Buffer.view() : base::ByteView(Payload); }
  void ReleasePayload() {
    Payload = base::Bytes();
    Buffer.reset();
  }
};

struct WakeDelay {
  base::Duration Delay{};  // 0 = something may leave now
  bool Pending = false;    // false = nothing is queued
};

class DownlinkPacer {
 public:
  explicit DownlinkPacer(bool pacingEnabled = false);

  // Token-bucket pacing on; off releases paced packets without rate limit.
  bool PacingEnabled = false;

  // Takes ownership of the packet's payload.
  void Enqueue(QueuedPacket packet, base::MonoTime now);
  // Appends at most `max` due packets (0 or less means 128): immediate ones in
  // class order, then paced ones as the bucket allows. Returns `out`.
  std::vector<QueuedPacket>& DequeueDueInto(std::vector<QueuedPacket>& out, base::MonoTime now, int max);
  // How long until the next packet may leave; changes nothing.
  WakeDelay NextWakeDelay(base::MonoTime now) const;

  void ApplyLinkFeedback(const LinkFeedback& feedback, base::MonoTime now);
  void SetLossy(bool lossy) { lossy_ = lossy; }

  // Back to the initial state; PacingEnabled is kept.
  void Reset();
  // Forgets the learned ceiling, for a phone that moved to another path.
  void ClearBandwidthCeiling();

  bool HasPending() const { return immediateCount_ > 0 || pacedCount() > 0; }
  size_t PacedCount() const { return pacedCount(); }

  // Read-only views of the rate state, for status and tests.
  double EstimatedBps() const { return estimatedBps_; }
  bool HasCeiling() const { return hasCeiling_; }
  double BandwidthCeiling() const { return bandwidthCeiling_; }
  bool Lossy() const { return lossy_; }
  double TokensBytes() const { return tokensBytes_; }
  int64_t PacedBytes() const { return pacedBytes_; }
  // The paced sending rate in bytes per second and the bucket's capacity.
  double effectiveBytesPerSecond() const;
  static double burstCapacityBytes(double bytesPerSecond);

 private:
  // A FIFO ring that keeps its slots, so a steady flow allocates nothing.
  class packetFifo {
   public:
    bool empty() const { return count_ == 0; }
    void push(QueuedPacket&& p);
    QueuedPacket& front() { return slots_[head_]; }
    void pop();
    void clear();

   private:
    std::vector<QueuedPacket> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
  };

  size_t pacedCount() const { return pacedQueue_.size() - pacedHead_; }
  void compactPacedQueueIfNeeded();
  void evictOnePaced();
  double tokensAt(base::MonoTime now, double rate, double cap) const;

  bool lossy_ = false;
  bool hasCeiling_ = false;
  double bandwidthCeiling_ = 0;
  bool hasCut_ = false;
  base::MonoTime lastBandwidthCut_{};
  int congestedOWDStreak_ = 0;

  // One FIFO per immediate class: draining them in class order is the same
  // as one queue sorted by class, then arrival.
  packetFifo immediate_[DownlinkAudioAux + 1];
  size_t immediateCount_ = 0;

  std::vector<QueuedPacket> pacedQueue_;
  size_t pacedHead_ = 0;
  int64_t pacedBytes_ = 0;
  size_t pacedParity_ = 0;  // waiting parity packets, so overflow skips the search when 0

  double tokensBytes_;
  bool hasRefill_ = false;
  base::MonoTime lastRefillAt_{};
  bool hasRateWindow_ = false;
  base::MonoTime rateWindowStart_{};
  int64_t rateWindowBytes_ = 0;
  double estimatedBps_;
};

DownlinkPacer NewDownlinkPacer(bool pacingEnabled);

}  // namespace tessaro::protocol
