// MediaReceiver is the phone's end of the console media downlink. It numbers
// what arrives on a 64-bit line unwrapped from the 16-bit media sequence,
// rebuilds lost packets from XOR or Reed-Solomon parity, asks for what is
// still missing with NACKs (after giving FEC a moment) and summarises each
// interval as link feedback for the relay's FEC controller and pacer.
//
// The relay numbers media from 0 whenever the console forward opens, so a
// receiver expects sequence 0 first; everything between 0 and the newest
// sequence that never arrived counts as lost.
//
// Thread-safe: the receive loop feeds it, the ticker asks it for NACKs and
// feedback, and anyone may read the statistics.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "client/client.h"
#include "fec_decoder.h"

namespace tessaro::phone {

struct MediaOptions {
  bool ReedSolomon = false;  // which parity the session agreed on
  bool XOR = false;
  bool Nack = true;
  // A gap waits this long for parity before the first NACK.
  base::Duration NackDelay = std::chrono::milliseconds(15);
  base::Duration NackRetry = std::chrono::milliseconds(40);
  // The relay serves NACKs only from media younger than 200 ms.
  base::Duration NackGiveUp = std::chrono::milliseconds(180);
  int MaxNacksPerSeq = 4;
  base::Duration FeedbackInterval = std::chrono::milliseconds(200);
  // Drops this share of arriving media and parity before anything sees it:
  // loss without a lossy link, for tests.
  double DropPercent = 0;
  // Checks and times packets in the lab source's format.
  bool Inspect = true;
};

struct MediaStats {
  uint64_t Expected = 0;       // sequences from 0 to the newest seen
  uint64_t Delivered = 0;      // arrived on their first transmission
  uint64_t RecoveredFEC = 0;   // rebuilt from parity
  uint64_t Retransmitted = 0;  // arrived as an answer to a NACK
  uint64_t Lost = 0;           // never arrived nor rebuilt
  uint64_t Duplicates = 0;
  uint64_t TooOld = 0;   // arrived after the receiver stopped tracking them
  uint64_t Dropped = 0;  // simulated drops
  uint64_t Parity = 0;   // parity frames received
  uint64_t ParityErrors = 0;
  uint64_t NackPackets = 0;
  uint64_t NackedSeqs = 0;
  uint64_t FeedbackSent = 0;
  uint64_t Corrupt = 0;  // lab-format packets whose checksum failed
  uint64_t Bytes = 0;
  uint64_t LatencySamples = 0;
  double LatencyMedianMicros = 0;
  double LatencyP99Micros = 0;
  // The same from the kernel's arrival stamp at the phone's socket.
  double ArrivalMedianMicros = 0;
  double ArrivalP99Micros = 0;

  double LossRatio() const { return Expected == 0 ? 0.0 : double(Lost) / double(Expected); }
  base::Json ToJSON() const;
};

class MediaReceiver : public client::MediaSink {
 public:
  explicit MediaReceiver(MediaOptions opts);

  // arrivalNanos: the kernel's arrival stamp (monotonic), 0 when unknown.
  void OnMedia(uint16_t seq, uint8_t flags, base::ByteView payload, base::MonoTime now,
               int64_t arrivalNanos = 0) override;
  // rs: a Reed-Solomon parity datagram, else XOR.
  void OnParity(bool rs, base::ByteView frame, base::MonoTime now) override;

  // NACK bodies due now (each at most 48 sequences) and, once per feedback
  // interval, a link feedback body. rttMillis goes into the feedback.
  void Tick(base::MonoTime now, uint16_t rttMillis, std::vector<base::Bytes>& nacks,
            std::optional<base::Bytes>& feedback) override;

  MediaStats Stats();
  // When the newest media packet arrived (nullopt before the first).
  std::optional<base::MonoTime> LastArrival();
  uint64_t UniqueReceived();

 private:
  struct missing {
    base::MonoTime since{};
    base::MonoTime lastNack{};
    int nacks = 0;
  };
  int64_t unwrapLocked(uint16_t seq) const;
  // Marks idx as held; false when it was already held or is too old.
  bool markLocked(int64_t idx, base::MonoTime now);
  void advanceLocked(int64_t idx, base::MonoTime now);
  void acceptRecoveredLocked(const std::vector<RecoveredPacket>& pkts, base::MonoTime now);
  bool dropLocked();

  MediaOptions opts_;
  std::mutex mu_;
  XORFECDecoder xor_;
  RSFECDecoder rs_;
  // Ring of the held sequences: slot idx % size holds idx + 1 when idx is held.
  std::vector<int64_t> held_;
  bool hasHighest_ = false;
  int64_t highest_ = -1;
  std::map<int64_t, missing> missing_;
  std::optional<base::MonoTime> lastArrival_;
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;
  std::vector<int64_t> latency_;
  std::vector<int64_t> arrivalLatency_;

  MediaStats stats_;
  // The interval since the last feedback.
  base::MonoTime intervalStart_{};
  bool intervalOpen_ = false;
  int64_t intervalHighest_ = -1;
  uint64_t intervalGaps_ = 0;
  uint64_t intervalEvents_ = 0;
  uint64_t intervalBurst_ = 0;
  uint64_t intervalRecovered_ = 0;
  uint64_t intervalBytes_ = 0;
};

}  // namespace tessaro::phone
