/*
 * Deals media packets in turn to interleaved lanes, XORs each lane's packets together and returns
 * a parity frame when a lane has its full group. The scheme rests on consecutive input sequences:
 * a gap abandons all lanes and starts over.
 */
#include "protocol/fec.h"

#include <algorithm>

namespace tessaro::protocol {

// Too small a value turns the feature off while too large a one is cut: with limits 2 and 16, 1
// gives 0 and 20 gives 16.
int clampIntRangeOrZero(int value, int low, int high) {
  if (value < low) return 0;
  return value > high ? high : value;
}

base::Bytes FECFrame::Encode() const {
  base::Bytes out;
  out.reserve(kFECFrameHeaderSize + Payload.size());
  out.push_back(static_cast<uint8_t>(BaseSeq >> 8));
  out.push_back(static_cast<uint8_t>(BaseSeq));
  out.push_back(Count);
  out.push_back(Stride);
  out.push_back(static_cast<uint8_t>(LengthXOR >> 8));
  out.push_back(static_cast<uint8_t>(LengthXOR));
  out.insert(out.end(), Payload.begin(), Payload.end());
  return out;
}

void FECEncoder::rebuildLanes(int count) {
  // Keeping the lane objects keeps their buffers' capacity for the next groups.
  lanes_.resize(static_cast<size_t>(count));
  for (fecLane& lane : lanes_) {
    lane.active = false;
    lane.count = 0;
    lane.xorLen = 0;
    lane.xorBuf.clear();
  }
  nextLane_ = 0;
}

void FECEncoder::Configure(FECConfig config) {
  FECConfig clamped{clampIntRangeOrZero(config.GroupSize, 2, kMaxFECGroupSize),
                    std::clamp(config.Stride, 1, kMaxFECStride)};
  // Repeating the same settings leaves open groups alone, so the caller may configure as often as
  // it likes.
  if (clamped == config_ && lanes_.size() == static_cast<size_t>(clamped.Stride)) return;
  config_ = clamped;
  rebuildLanes(config_.Stride);
  hasExpectedInput_ = false;
}

void FECEncoder::Reset() {
  rebuildLanes(std::clamp(config_.Stride, 1, kMaxFECStride));
  hasExpectedInput_ = false;
}

// With groups of 3 and a stride of 2, sequences 10 to 15 put 10, 12, 14 in one lane and 11, 13, 15
// in the other; the frames come out at 14 and 15.
std::optional<FECFrame> FECEncoder::Ingest(uint16_t seq, base::ByteView payload) {
  if (config_.GroupSize < 2) {
    Reset();
    return std::nullopt;
  }
  size_t n = payload.size();
  // A packet refused here does not advance the expected sequence, so the next one counts as
  // following a hole.
  if (n == 0 || n > kMaxFECPayload) return std::nullopt;

  // A hole in the input means some packet never reached the encoder, so no
  // open group could be completed correctly any more.
  if (hasExpectedInput_ && seq != expectedInputSeq_) Reset();
  hasExpectedInput_ = true;
  expectedInputSeq_ = static_cast<uint16_t>(seq + 1);

  int laneCount = std::clamp(config_.Stride, 1, kMaxFECStride);
  if (lanes_.size() != static_cast<size_t>(laneCount)) rebuildLanes(laneCount);
  fecLane& lane = lanes_[nextLane_];
  nextLane_ = (nextLane_ + 1) % lanes_.size();

  if (lane.active && seq != lane.expectedSeq) {
    lane.active = false;
  }
  if (!lane.active) {
    lane.active = true;
    lane.baseSeq = seq;
    lane.count = 0;
    lane.xorLen = 0;
    lane.xorBuf.clear();
  }

  // Lets the receiver recover the lost length: 100 and 60 give 88, and 88 XOR 100 is 60 again.
  lane.xorLen ^= static_cast<uint16_t>(n);
  if (lane.xorBuf.size() < n) lane.xorBuf.resize(n, 0);
  for (size_t i = 0; i < n; ++i) lane.xorBuf[i] ^= payload[i];
  ++lane.count;
  lane.expectedSeq = static_cast<uint16_t>(seq + laneCount);

  if (lane.count < config_.GroupSize) return std::nullopt;
  // The frame takes a copy, so the lane's buffer can be reused.
  FECFrame frame{lane.baseSeq, static_cast<uint8_t>(lane.count), static_cast<uint8_t>(laneCount), lane.xorLen,
                 lane.xorBuf};
  lane.active = false;
  lane.count = 0;
  lane.xorLen = 0;
  lane.xorBuf.clear();
  return frame;
}

}  // namespace tessaro::protocol
