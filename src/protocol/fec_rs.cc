/*
 * Collects sent packets into blocks of consecutive sequences and computes Cauchy Reed-Solomon
 * parity over GF(256) for each block. Ingest follows the video headers to guess keyframes from
 * frame size, picks ordinary or keyframe targets, buffers the packet and flushes when the block is
 * full or its keyframe ends. The flush lays the packets out as equal shards, multiplies them by
 * the coefficient matrix and returns one frame per parity row. Coefficients are built once and
 * shared by all encoders, while block and frame history belong to one encoder and have no lock.
 */
#include "protocol/fec_rs.h"

#include <algorithm>
#include <cstring>

#include "protocol/video.h"

namespace tessaro::protocol {
namespace {

constexpr size_t kMaxShardSize = kRSLengthPrefixSize + kMaxFECPayload;
// Rows and columns of a matrix are labelled with distinct field elements, so parity and source
// counts together cannot exceed this.
constexpr int kFieldSize = 256;

// A video frame this large is a keyframe whatever came before it.
constexpr int kKeyframeUnitsAlways = 40;
// A frame of at least this many units is a keyframe when it is this many times
// larger than the running average of recent frames.
constexpr int kKeyframeUnitsRelative = 24;
// With an average of 20 units a frame needs 38 to count as a keyframe; with an average of 10 the
// floor of 24 decides, not 19.
constexpr double kKeyframeAverageFactor = 1.9;
// Weight of the latest frame in the running average of frame sizes.
constexpr double kAverageNewWeight = 0.2;

struct CauchyTables {
  // [k - 1][m - 1] → row-major m × k coefficients.
  uint8_t coef[kMaxRSSourceCount][kMaxRSParityCount][kMaxRSSourceCount * kMaxRSParityCount];
  // [m - 1][j] → column j of every parity matrix with m rows. A coefficient
  // depends on m, its row and its column but not on k, so one set serves every k.
  GFColumnTable columns[kMaxRSParityCount][kMaxRSSourceCount];
  // The same tables as a list of pointers, the form in which the table multiplication takes them.
  const GFColumnTable* columnPtr[kMaxRSParityCount][kMaxRSSourceCount];
};

// Built on first use; C++ makes that initialisation run once even when several threads arrive
// together, and the result is only read afterwards.
const CauchyTables& cauchyTables() {
  static const CauchyTables* built = [] {
    static CauchyTables t;
    for (int k = 1; k <= kMaxRSSourceCount; ++k) {
      for (int m = 1; m <= kMaxRSParityCount; ++m) {
        for (int i = 0; i < m; ++i) {
          std::vector<uint8_t> row = cauchyCodingRow(i, k, m);
          // Rows are packed at the actual k, not at the maximum, so row i starts at i * k.
          std::copy(row.begin(), row.end(), &t.coef[k - 1][m - 1][i * k]);
        }
      }
    }
    for (int m = 1; m <= kMaxRSParityCount; ++m) {
      // The widest matrix contains the columns of all narrower ones with the same m, so it is the
      // one source for the tables; its rows lie kMaxRSSourceCount apart.
      const uint8_t* full = t.coef[kMaxRSSourceCount - 1][m - 1];
      for (int j = 0; j < kMaxRSSourceCount; ++j) {
        gfFillColumnTable(t.columns[m - 1][j], full + j, m, kMaxRSSourceCount);
        t.columnPtr[m - 1][j] = &t.columns[m - 1][j];
      }
    }
    return &t;
  }();
  return *built;
}

void appendFrames(std::vector<RSFECFrame>& out, std::vector<RSFECFrame>&& frames) {
  if (out.empty()) {
    out = std::move(frames);
  } else {
    for (RSFECFrame& f : frames) out.push_back(std::move(f));
  }
}

void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

bool RSFECConfig::IsEnabled() const {
  // Keyframe protection alone is enough, as with source counts of 0 and 10, parity counts of 0 and
  // 2 and the boost on.
  return (SourceCount > 1 && ParityCount > 0) ||
         (KeyframeBoostActive && KeyframeSourceCount > 1 && KeyframeParityCount > 0);
}

base::Bytes RSFECFrame::Encode() const {
  // Two-byte fields go out high byte first.
  base::Bytes out(kRSFECFrameHeaderSize + CodedPayload.size());
  putU16(&out[0], GroupID);
  putU16(&out[2], BaseSeq);
  out[4] = SourceCount;
  out[5] = ParityCount;
  out[6] = ParityIndex;
  out[7] = Flags;
  putU16(&out[8], CodedLenField);
  std::copy(CodedPayload.begin(), CodedPayload.end(), out.begin() + kRSFECFrameHeaderSize);
  return out;
}

// For k = 2 and m = 2, row 0 holds the inverses of 2 and 3, and row 1 those of 3 and 2. Arguments
// out of range give an empty row.
std::vector<uint8_t> cauchyCodingRow(int i, int k, int m) {
  if (m < 1 || k < 1 || i < 0 || i >= m || m + k > kFieldSize) return {};
  std::vector<uint8_t> row(static_cast<size_t>(k));
  // i < m <= m + j keeps the divisor non-zero, and distinct row and column
  // labels make every square submatrix invertible, which decoding relies on.
  for (int j = 0; j < k; ++j) row[j] = gfInv(static_cast<uint8_t>(i ^ (m + j)));
  return row;
}

const uint8_t* cauchyMatrix(int k, int m) {
  if (k < 1 || k > kMaxRSSourceCount || m < 1 || m > kMaxRSParityCount) return nullptr;
  return cauchyTables().coef[k - 1][m - 1];
}

// Each shard and each parity buffer must hold len bytes. Counts outside the prebuilt range leave
// the parity buffers untouched, and a kernel this machine lacks falls back to the tables.
void cauchyEncodeInto(const uint8_t* const* shards, int k, size_t len, int m, uint8_t* const* parity,
                      GFKernel kernel) {
  const uint8_t* coef = cauchyMatrix(k, m);
  if (coef == nullptr) return;
  if (kernel == GFKernel::kBest) kernel = gfBestKernel();
  if (kernel == GFKernel::kTable || !gfKernelAvailable(kernel)) {
    gfMatrixMultiplyTables(cauchyTables().columnPtr[m - 1], m, k, shards, parity, len);
    return;
  }
  gfMatrixMultiply(coef, m, k, shards, parity, len, kernel);
}

// Unlike the prebuilt path this takes any counts that fit the field, building its matrix on each
// call. Shorter shards count as padded with zeros to the longest; no length is recorded, so the
// caller must know the sizes.
std::vector<base::Bytes> cauchyEncode(std::span<const base::ByteView> shards, int m) {
  if (shards.empty() || m < 1) return {};
  int k = static_cast<int>(shards.size());
  if (m + k > kFieldSize) return {};
  size_t len = 0;
  for (const base::ByteView& s : shards) len = std::max(len, s.size());

  std::vector<base::Bytes> padded;
  padded.reserve(shards.size());  // no reallocation, so the pointers taken below stay valid
  std::vector<const uint8_t*> in(shards.size());
  for (size_t j = 0; j < shards.size(); ++j) {
    // Full-length shards are read where they are; only shorter ones are copied.
    if (shards[j].size() == len) {
      in[j] = shards[j].data();
    } else {
      base::Bytes& p = padded.emplace_back(len, 0);
      std::copy(shards[j].begin(), shards[j].end(), p.begin());
      in[j] = p.data();
    }
  }
  std::vector<uint8_t> coef;
  coef.reserve(static_cast<size_t>(m * k));
  for (int i = 0; i < m; ++i) {
    std::vector<uint8_t> row = cauchyCodingRow(i, k, m);
    coef.insert(coef.end(), row.begin(), row.end());
  }
  std::vector<base::Bytes> out(static_cast<size_t>(m), base::Bytes(len));
  std::vector<uint8_t*> outPtr(out.size());
  for (size_t i = 0; i < out.size(); ++i) outPtr[i] = out[i].data();
  gfMatrixMultiply(coef.data(), m, k, in.data(), outPtr.data(), len);
  return out;
}

RSFECEncoder::RSFECEncoder()
    : shardScratch_(kMaxRSSourceCount * kMaxShardSize), parityScratch_(kMaxRSParityCount * kMaxShardSize) {
  initGF256();
}

// A source count of 1 becomes 0, which turns that kind of protection off. New values do not cut an
// open block short by themselves, since it holds its own targets; disabling both kinds drops it at
// once.
void RSFECEncoder::Configure(int sourceCount, int parityCount, int keyframeSourceCount,
                             int keyframeParityCount, bool keyframeBoost) {
  RSFECConfig next{clampIntRangeOrZero(sourceCount, 2, kMaxRSSourceCount),
                   clampIntRangeOrZero(parityCount, 1, kMaxRSParityCount),
                   clampIntRangeOrZero(keyframeSourceCount, 2, kMaxRSSourceCount),
                   clampIntRangeOrZero(keyframeParityCount, 1, kMaxRSParityCount), keyframeBoost};
  if (next == config_) return;
  config_ = next;
  if (!config_.IsEnabled()) Reset();
}

// Only the fill count is cleared; the buffered payloads keep their memory for the next block.
void RSFECEncoder::dropBlock() {
  bufferLen_ = 0;
  activeBlockIsKeyframe_ = false;
  activeTargetK_ = 0;
  activeTargetM_ = 0;
}

// The group number is left running, so blocks after a reset do not reuse the latest numbers.
void RSFECEncoder::Reset() {
  hasExpectedInput_ = false;
  dropBlock();
  avgVideoFrameUnits_ = 0;
  hasLastVideoFrame_ = false;
  lastVideoFrameIndex_ = 0;
  lastVideoFrameSourceUnit_ = 0;
  currentVideoIsKeyframe_ = false;
}

bool RSFECEncoder::isKeyframeSize(int units) const {
  if (units >= kKeyframeUnitsAlways) return true;
  return units >= kKeyframeUnitsRelative && avgVideoFrameUnits_ > 0 &&
         units >= kKeyframeAverageFactor * avgVideoFrameUnits_;
}

RSFECEncoder::keyframeUpdate RSFECEncoder::updateKeyframeState(uint16_t frameIndex, uint16_t /*unitIndex*/,
                                                               int sourceUnits) {
  keyframeUpdate result;
  // Without history there is no average to compare with, so only the absolute size counts.
  if (!hasLastVideoFrame_) {
    hasLastVideoFrame_ = true;
    lastVideoFrameIndex_ = frameIndex;
    lastVideoFrameSourceUnit_ = sourceUnits;
    result.keyframe = sourceUnits >= kKeyframeUnitsAlways;
  } else if (frameIndex != lastVideoFrameIndex_) {
    // A frame enters the average only once the next one begins, so it is judged against earlier
    // frames and not against itself. An average of 10 and a finished frame of 20 give 12.
    if (lastVideoFrameSourceUnit_ > 0) {
      double finished = lastVideoFrameSourceUnit_;
      avgVideoFrameUnits_ = avgVideoFrameUnits_ <= 0 ? finished
                                                     : (1 - kAverageNewWeight) * avgVideoFrameUnits_ +
                                                           kAverageNewWeight * finished;
    }
    // A keyframe block ends with its frame, so its parity leaves before the
    // next frame's packets are protected.
    if (activeBlockIsKeyframe_) result.flushed = flushBlockIfReady(2);
    lastVideoFrameIndex_ = frameIndex;
    lastVideoFrameSourceUnit_ = sourceUnits;
    result.keyframe = isKeyframeSize(sourceUnits);
  } else {
    // Within a frame the verdict can turn to keyframe when a later packet announces more units,
    // but it does not turn back.
    result.keyframe = currentVideoIsKeyframe_;
    if (sourceUnits > lastVideoFrameSourceUnit_) {
      lastVideoFrameSourceUnit_ = sourceUnits;
      if (!result.keyframe) result.keyframe = isKeyframeSize(sourceUnits);
    }
  }
  currentVideoIsKeyframe_ = result.keyframe;
  return result;
}

std::vector<RSFECFrame> RSFECEncoder::Ingest(uint16_t seq, base::ByteView payload) {
  if (!config_.IsEnabled()) {
    Reset();
    return {};
  }
  // Such a packet leaves the expected sequence behind, so the next accepted one drops the open
  // block.
  if (payload.empty() || payload.size() > kMaxFECPayload) return {};

  // A packet that never reached the encoder cannot be part of a block's parity.
  if (hasExpectedInput_ && seq != expectedInputSeq_) dropBlock();
  hasExpectedInput_ = true;
  expectedInputSeq_ = static_cast<uint16_t>(seq + 1);

  std::vector<RSFECFrame> out;
  // A packet without a valid video header goes by the current frame's verdict, so it can sit
  // inside a keyframe block without breaking the run of sequences.
  bool keyframe = currentVideoIsKeyframe_;
  VideoHeader video = ParseVideoHeader(payload);
  if (video.Valid) {
    keyframeUpdate update = updateKeyframeState(video.FrameIndex, video.UnitIndex, video.SourceUnits);
    keyframe = update.keyframe;
    // Parity of the finished keyframe comes first in the result, ahead of what this packet may
    // complete.
    out = std::move(update.flushed);
  }

  int k = config_.SourceCount;
  int m = config_.ParityCount;
  const bool ordinaryOn = k > 1 && m > 0;
  bool keyPacket = false;
  if (keyframe && config_.KeyframeSourceCount > 1 && config_.KeyframeParityCount > 0) {
    k = config_.KeyframeSourceCount;
    m = config_.KeyframeParityCount;
    keyPacket = true;
  }
  // A block is a run of consecutive sequences, since its parity names only
  // the first one and the count. A packet passed over therefore ends the open
  // block, and so does ordinary protection switching off under an ordinary block.
  if (bufferLen_ > 0 && !ordinaryOn && (!keyPacket || !activeBlockIsKeyframe_)) {
    appendFrames(out, flushBlockIfReady(2));
  }
  if (!keyPacket && !ordinaryOn) return out;

  if (bufferLen_ == 0) {
    activeTargetK_ = k;
    activeTargetM_ = m;
    activeBlockIsKeyframe_ = keyPacket;
  } else if (keyPacket && !activeBlockIsKeyframe_) {
    // An ordinary block that meets a keyframe packet takes the stronger of both settings: 12
    // sources with 1 parity joined by 10 with 2 becomes 10 with 2. The fill may already exceed the
    // lowered target, which is why the test below uses at least, not equal.
    activeBlockIsKeyframe_ = true;
    if (k > 1 && k < activeTargetK_) activeTargetK_ = k;
    if (m > activeTargetM_) activeTargetM_ = m;
  }

  // Blocks are flushed on reaching their target, which Configure caps at kMaxRSSourceCount, so the
  // fill is below that cap here.
  rsBufferedPacket& slot = buffer_[bufferLen_++];
  slot.seq = seq;
  slot.payload.assign(payload.begin(), payload.end());

  // Unit indexes start at 0, so the last unit is one below the count. A keyframe of 45 units that
  // opens its own block with a target of 10 yields blocks of 10, 10, 10, 10 and 5. A lone packet
  // does not flush, as a block needs two.
  bool frameComplete = video.Valid && activeBlockIsKeyframe_ && video.SourceUnits > 0 &&
                       video.UnitIndex + 1 >= video.SourceUnits && bufferLen_ > 1;
  if (bufferLen_ >= static_cast<size_t>(activeTargetK_) || frameComplete) {
    appendFrames(out, flushBlockIfReady(2));
  }
  return out;
}

std::vector<RSFECFrame> RSFECEncoder::flushBlockIfReady(size_t minimum) {
  size_t count = bufferLen_;
  size_t longest = 0;
  for (size_t j = 0; j < count; ++j) longest = std::max(longest, buffer_[j].payload.size());
  // A block that fails these limits is given up without parity. Either way the function leaves no
  // block open, and a minimum under 2 still means 2.
  if (count < std::max<size_t>(minimum, 2) || count > kMaxRSSourceCount || activeTargetM_ < 1 ||
      activeTargetM_ > kMaxRSParityCount || longest < 1 || longest > kMaxFECPayload) {
    dropBlock();
    return {};
  }

  // Sized to the longest packet of this block, not to the maximum, so small packets get small
  // parity.
  size_t shardLen = kRSLengthPrefixSize + longest;
  const uint8_t* shards[kMaxRSSourceCount];
  for (size_t j = 0; j < count; ++j) {
    uint8_t* shard = &shardScratch_[j * shardLen];
    const base::Bytes& p = buffer_[j].payload;
    // The length is coded along with the payload, so a rebuilt shard tells where its payload ends
    // and its padding begins.
    putU16(shard, static_cast<uint16_t>(p.size()));
    std::memcpy(shard + kRSLengthPrefixSize, p.data(), p.size());
    // The scratch memory still holds earlier blocks, and the receiver pads with zeros; stale bytes
    // here would spoil the parity.
    std::memset(shard + kRSLengthPrefixSize + p.size(), 0, longest - p.size());
    shards[j] = shard;
  }
  int m = activeTargetM_;
  uint8_t* parity[kMaxRSParityCount] = {};
  for (int i = 0; i < m; ++i) parity[i] = &parityScratch_[i * shardLen];
  cauchyEncodeInto(shards, static_cast<int>(count), shardLen, m, parity);

  // Group number 0 is skipped: after 65535 the counter wraps to 0 and the next block gets 1.
  if (nextGroupID_ == 0) nextGroupID_ = 1;
  uint16_t groupID = nextGroupID_++;

  std::vector<RSFECFrame> frames(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    RSFECFrame& f = frames[i];
    f.GroupID = groupID;
    f.BaseSeq = buffer_[0].seq;
    f.SourceCount = static_cast<uint8_t>(count);
    f.ParityCount = static_cast<uint8_t>(m);
    f.ParityIndex = static_cast<uint8_t>(i);
    f.Flags = activeBlockIsKeyframe_ ? kRSFlagKeyframe : 0;
    // The first two parity bytes cover the length prefixes; they travel in the header and the
    // payload starts after them.
    f.CodedLenField = static_cast<uint16_t>(parity[i][0] << 8 | parity[i][1]);
    f.CodedPayload.assign(parity[i] + kRSLengthPrefixSize, parity[i] + shardLen);
  }
  // Must come last, because the frames read the first sequence and the keyframe mark of the block.
  dropBlock();
  return frames;
}

}  // namespace tessaro::protocol
