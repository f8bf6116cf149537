// The phone side of the downlink's forward error correction: decoders that
// rebuild lost media packets from XOR parity frames (one loss per group) and
// from Reed-Solomon parity frames (as many losses per block as parity frames
// arrived). Each decoder keeps a window of recently received media and the
// parity of groups that still lack too many packets, so media arriving late
// (a retransmission, reordering) can complete them.
//
// Input may be anything: malformed frames give an error, parity that
// contradicts the received media gives an error and rebuilds nothing, and a
// group beyond the code's power is reported as waiting. A rebuilt packet is
// returned once and then counts as received.
//
// A decoder belongs to one receive loop and has no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "protocol/fec.h"
#include "protocol/fec_rs.h"

namespace tessaro::phone {

// How many media sequences behind the newest one a decoder still remembers;
// parity for groups older than that is forgotten as well.
inline constexpr size_t kFECMediaWindow = 1024;
// Groups waiting for more packets, per decoder; the oldest go first.
inline constexpr size_t kFECMaxPendingGroups = 64;

struct RecoveredPacket {
  uint16_t Seq = 0;
  base::Bytes Payload;

  bool operator==(const RecoveredPacket&) const = default;
};

enum class FECOutcome {
  kComplete,   // nothing of the group is missing
  kRecovered,  // the missing packets were rebuilt
  kWaiting,    // more packets are missing than the parity can rebuild; kept for late arrivals
};

struct FECRecovery {
  FECOutcome Outcome = FECOutcome::kComplete;
  int Missing = 0;  // packets of the group missing before this frame was used
  std::vector<RecoveredPacket> Packets;
};

base::Result<protocol::FECFrame> ParseFECFrame(base::ByteView frame);
base::Result<protocol::RSFECFrame> ParseRSFECFrame(base::ByteView frame);

// The recently received media, by 16-bit sequence. Only packets the encoders
// could have protected (1 to 1400 bytes) are kept.
class ReceivedMedia {
 public:
  ReceivedMedia();
  // Stores the packet unless it is already here or too old; false when not stored.
  bool Insert(uint16_t seq, base::ByteView payload);
  // The payload of `seq`, or nullptr when it was not received or is too old.
  const base::Bytes* Find(uint16_t seq) const;
  // Grows by the distance the newest sequence moved forward; ages pending groups.
  uint64_t Advanced() const { return advanced_; }
  void Reset();

 private:
  struct slot {
    bool valid = false;
    uint16_t seq = 0;
    base::Bytes payload;
  };
  std::vector<slot> slots_;
  bool hasLatest_ = false;
  uint16_t latest_ = 0;
  uint64_t advanced_ = 0;
};

class XORFECDecoder {
 public:
  // Records a received media packet; returns the packets it let the decoder rebuild.
  std::vector<RecoveredPacket> OnMedia(uint16_t seq, base::ByteView payload);
  // Takes the plaintext of an XOR parity datagram.
  base::Result<FECRecovery> OnParity(base::ByteView frame);
  void Reset();
  size_t PendingGroups() const { return pending_.size(); }

 private:
  struct group {
    protocol::FECFrame frame;
    uint64_t arrivedAt = 0;
  };
  struct evaluation {
    int missing = 0;
    std::vector<RecoveredPacket> packets;
  };
  base::Result<evaluation> evaluate(const protocol::FECFrame& frame) const;
  void accept(std::vector<RecoveredPacket>& out, std::vector<RecoveredPacket>&& packets);
  void completePending(uint16_t seq, std::vector<RecoveredPacket>& out);
  void expire();

  ReceivedMedia media_;
  std::deque<group> pending_;
};

class RSFECDecoder {
 public:
  RSFECDecoder();
  std::vector<RecoveredPacket> OnMedia(uint16_t seq, base::ByteView payload);
  // Takes the plaintext of a Reed-Solomon parity datagram.
  base::Result<FECRecovery> OnParity(base::ByteView frame);
  void Reset();
  size_t PendingGroups() const { return pending_.size(); }

 private:
  struct block {
    uint16_t groupID = 0;
    uint16_t baseSeq = 0;
    int k = 0;
    int m = 0;
    uint8_t flags = 0;
    size_t longest = 0;  // L: the longest source payload
    // Whole parity shards (length field and payload), by parity index; empty when absent.
    std::vector<base::Bytes> parity;
    uint64_t arrivedAt = 0;
  };
  struct evaluation {
    int missing = 0;
    std::vector<RecoveredPacket> packets;
  };
  base::Result<evaluation> evaluate(const block& b);
  void completePending(uint16_t seq, std::vector<RecoveredPacket>& out);
  void expire();

  ReceivedMedia media_;
  std::deque<block> pending_;
  // Scratch shards for one solve, reused across calls.
  std::vector<base::Bytes> shards_;
};

}  // namespace tessaro::phone
