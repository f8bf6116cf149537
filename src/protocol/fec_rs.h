// Reed-Solomon forward error correction for the media downlink. RSFECEncoder
// collects media packets into blocks of up to 16 and emits up to four parity
// frames per block, computed with a Cauchy matrix over GF(256); the phone
// rebuilds as many lost packets of a block as it received parity frames.
// Video keyframes, recognised from the PlayStation video header, may get
// their own block size and parity count.
//
// Each source shard is the payload's 16-bit big-endian length followed by the
// payload and zero padding to the block's longest payload, so a rebuilt packet
// comes back with its true length.
//
// An encoder belongs to one session's downlink task and has no lock.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "protocol/fec.h"
#include "protocol/gf256.h"

namespace tessaro::protocol {

inline constexpr int kMaxRSSourceCount = 16;
inline constexpr int kMaxRSParityCount = 4;
inline constexpr size_t kRSFECFrameHeaderSize = 10;
// Bytes of the length prefix at the start of every source shard.
inline constexpr size_t kRSLengthPrefixSize = 2;
inline constexpr uint8_t kRSFlagKeyframe = 1;

struct RSFECConfig {
  int SourceCount = 0;
  int ParityCount = 0;
  int KeyframeSourceCount = 0;
  int KeyframeParityCount = 0;
  bool KeyframeBoostActive = false;

  bool IsEnabled() const;
  bool operator==(const RSFECConfig&) const = default;
};

// The Reed-Solomon parity frame, the plaintext of a Reed-Solomon parity datagram.
struct RSFECFrame {
  uint16_t GroupID = 0;  // 1 to 65535
  uint16_t BaseSeq = 0;  // sources are BaseSeq ... BaseSeq + SourceCount - 1
  uint8_t SourceCount = 0;
  uint8_t ParityCount = 0;
  uint8_t ParityIndex = 0;
  uint8_t Flags = 0;
  uint16_t CodedLenField = 0;  // parity of the sources' length prefixes
  base::Bytes CodedPayload;    // the rest of the parity shard

  base::Bytes Encode() const;
};

// The k coefficients of parity row i for k sources and m parity rows: the
// inverse of (i XOR (m + j)) for column j. Empty when i is not below m or the
// field has too few elements for k + m.
std::vector<uint8_t> cauchyCodingRow(int i, int k, int m);

// cauchyEncode returns m parity shards over k shards. Shards of unequal length
// count as zero-padded to the longest. No shards or m < 1 give no parity.
std::vector<base::Bytes> cauchyEncode(std::span<const base::ByteView> shards, int m);

// The allocation-free form: k shards of len bytes each, m parity buffers of
// len bytes each, 1 <= m <= 4 and 1 <= k <= 16 (anything else writes nothing).
void cauchyEncodeInto(const uint8_t* const* shards, int k, size_t len, int m, uint8_t* const* parity,
                      GFKernel kernel = GFKernel::kBest);

// The Cauchy coefficients of the whole parity matrix, row-major m × k, for
// 1 <= m <= 4 and 1 <= k <= 16; nullptr otherwise.
const uint8_t* cauchyMatrix(int k, int m);

struct rsBufferedPacket {
  uint16_t seq = 0;
  base::Bytes payload;
};

class RSFECEncoder {
 public:
  RSFECEncoder();

  // Clamps every count; a configuration that is no longer enabled clears all
  // block and keyframe state, an enabled one keeps the open block.
  void Configure(int sourceCount, int parityCount, int keyframeSourceCount, int keyframeParityCount,
                 bool keyframeBoost);
  void Configure(const RSFECConfig& config) {
    Configure(config.SourceCount, config.ParityCount, config.KeyframeSourceCount, config.KeyframeParityCount,
              config.KeyframeBoostActive);
  }
  // Feeds one sent media packet; returns the parity frames of every block it
  // closed. A block is always a run of consecutive sequences: a gap, a packet
  // passed over, or ordinary protection switched off under an ordinary block
  // ends it (sent when it holds two packets or more).
  std::vector<RSFECFrame> Ingest(uint16_t seq, base::ByteView payload);
  // Drops the open block and the keyframe state; configuration and group numbering stay.
  void Reset();

  const RSFECConfig& Config() const { return config_; }

 private:
  struct keyframeUpdate {
    std::vector<RSFECFrame> flushed;
    bool keyframe = false;
  };

  keyframeUpdate updateKeyframeState(uint16_t frameIndex, uint16_t unitIndex, int sourceUnits);
  std::vector<RSFECFrame> flushBlockIfReady(size_t minimum);
  void dropBlock();
  bool isKeyframeSize(int units) const;

  RSFECConfig config_;
  uint16_t nextGroupID_ = 0;
  bool hasExpectedInput_ = false;
  uint16_t expectedInputSeq_ = 0;
  // The open block: the first bufferLen_ entries. Entries past it keep their
  // payload capacity so steady streaming allocates nothing for buffering.
  std::array<rsBufferedPacket, kMaxRSSourceCount> buffer_;
  size_t bufferLen_ = 0;
  bool activeBlockIsKeyframe_ = false;
  int activeTargetK_ = 0;
  int activeTargetM_ = 0;
  double avgVideoFrameUnits_ = 0;
  bool hasLastVideoFrame_ = false;
  uint16_t lastVideoFrameIndex_ = 0;
  int lastVideoFrameSourceUnit_ = 0;
  bool currentVideoIsKeyframe_ = false;
  // Scratch for the shards of one block and their parity.
  base::Bytes shardScratch_;
  base::Bytes parityScratch_;
};

}  // namespace tessaro::protocol
