// XOR forward error correction for the media downlink. FECEncoder takes every
// media packet in sequence order after it was sent and, for each completed
// group, returns one parity frame from which the phone rebuilds any single lost
// packet of that group. Groups are spread over up to four interleaved lanes so
// that a burst of consecutive losses hits different groups.
//
// An encoder belongs to one session's downlink task and has no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/encoding.h"

namespace tessaro::protocol {

// Packets larger than this are sent unprotected by either encoder.
inline constexpr size_t kMaxFECPayload = 1400;
inline constexpr int kMaxFECGroupSize = 16;
inline constexpr int kMaxFECStride = 4;
// Size of the fixed part of an XOR parity frame.
inline constexpr size_t kFECFrameHeaderSize = 6;

// clampIntRangeOrZero gives `high` for values above it, 0 for values below
// `low`, and the value itself in between.
int clampIntRangeOrZero(int value, int low, int high);

struct FECConfig {
  int GroupSize = 0;  // packets per parity group; below 2 means off
  int Stride = 0;     // interleaved lanes, 1 to 4

  bool operator==(const FECConfig&) const = default;
};

// The XOR parity frame, the plaintext of an XOR parity datagram.
struct FECFrame {
  uint16_t BaseSeq = 0;  // media sequence of the group's first packet
  uint8_t Count = 0;     // packets in the group
  uint8_t Stride = 0;    // members are BaseSeq, BaseSeq + Stride, ...
  uint16_t LengthXOR = 0;
  base::Bytes Payload;  // XOR of the members, each zero-padded to the longest

  base::Bytes Encode() const;
};

struct fecLane {
  bool active = false;
  uint16_t baseSeq = 0;
  uint16_t expectedSeq = 0;
  int count = 0;
  uint16_t xorLen = 0;
  base::Bytes xorBuf;
};

class FECEncoder {
 public:
  // Clamps the configuration; a real change abandons every open group.
  void Configure(FECConfig config);
  // Feeds one sent media packet; returns the parity frame of the group it completed.
  std::optional<FECFrame> Ingest(uint16_t seq, base::ByteView payload);
  // Abandons every open group; the configuration stays.
  void Reset();

  const FECConfig& Config() const { return config_; }

 private:
  void rebuildLanes(int count);

  FECConfig config_;
  std::vector<fecLane> lanes_;
  size_t nextLane_ = 0;
  bool hasExpectedInput_ = false;
  uint16_t expectedInputSeq_ = 0;
};

}  // namespace tessaro::protocol
