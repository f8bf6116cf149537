/*
 * Turns media and parity frames into rebuilt packets, by plain XOR for a single loss and by
 * inverting a small matrix over GF(256) for several. Both decoders take the same path: OnMedia
 * stores the packet, expires old groups and retries the pending ones that contain it, while
 * OnParity expires, parses and evaluates the group at once, then either returns packets or queues
 * the group. evaluate leaves the window and the queue as they are; its callers insert what it
 * rebuilt, and completePending follows those packets into other groups they may finish. Sequence
 * arithmetic is modulo 65536, hence the casts back to uint16_t.
 */
#include "fec_decoder.h"

#include <algorithm>
#include <cstring>

#include "protocol/gf256.h"

namespace tessaro::phone {
namespace {

using protocol::FECFrame;
using protocol::RSFECFrame;

constexpr uint16_t kForwardHalf = 0x8000;

// Big-endian: bytes 0x01 0x2c give 300. The caller must have checked that two bytes are there.
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Both decoders treat a rebuilt length of 0 as a mismatch, so an empty packet cannot take part in
// a group.
bool protectable(base::ByteView payload) {
  return !payload.empty() && payload.size() <= protocol::kMaxFECPayload;
}

// True for n = 0, so a rebuilt packet that fills the whole parity has no padding to fail on.
bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Inverts the e × e matrix `a` (row-major) in place over GF(256).
base::Status invert(std::vector<uint8_t>& a, int e) {
  // Gauss-Jordan elimination: every row operation on `a` is repeated on `inv`, which starts as the
  // identity. Once `a` has been reduced to the identity, `inv` is the inverse.
  std::vector<uint8_t> inv(static_cast<size_t>(e * e), 0);
  for (int i = 0; i < e; ++i) inv[i * e + i] = 1;
  for (int col = 0; col < e; ++col) {
    // The pivot must be non-zero to be invertible, so search downwards from the diagonal; the rows
    // above already served as pivots.
    int pivot = col;
    while (pivot < e && a[pivot * e + col] == 0) ++pivot;
    // `a` is left half reduced here, so the caller must discard it.
    if (pivot == e) return base::Err("Reed-Solomon system is singular");
    if (pivot != col) {
      for (int j = 0; j < e; ++j) {
        std::swap(a[col * e + j], a[pivot * e + j]);
        std::swap(inv[col * e + j], inv[pivot * e + j]);
      }
    }
    // Read before the loop below, which overwrites the pivot cell with 1.
    uint8_t scale = protocol::gfInv(a[col * e + col]);
    for (int j = 0; j < e; ++j) {
      a[col * e + j] = protocol::gfMul(a[col * e + j], scale);
      inv[col * e + j] = protocol::gfMul(inv[col * e + j], scale);
    }
    for (int r = 0; r < e; ++r) {
      // Kept in a local because the inner loop clears this very cell when j reaches col.
      // Subtraction in GF(256) is XOR, so adding factor times the pivot row leaves 0 in the
      // column.
      uint8_t factor = a[r * e + col];
      if (r == col || factor == 0) continue;
      for (int j = 0; j < e; ++j) {
        a[r * e + j] ^= protocol::gfMul(factor, a[col * e + j]);
        inv[r * e + j] ^= protocol::gfMul(factor, inv[col * e + j]);
      }
    }
  }
  a = std::move(inv);
  return base::Ok();
}

}  // namespace

base::Result<FECFrame> ParseFECFrame(base::ByteView frame) {
  // Has to come first: the unsigned subtraction below would wrap for a frame shorter than its
  // header. The extra byte demands a non-empty payload.
  if (frame.size() < protocol::kFECFrameHeaderSize + 1) {
    return base::Err(base::Errorf("XOR parity frame too short: {} bytes", frame.size()));
  }
  size_t n = frame.size() - protocol::kFECFrameHeaderSize;
  if (n > protocol::kMaxFECPayload)
    return base::Err(base::Errorf("XOR parity payload too long: {} bytes", n));
  FECFrame f;
  f.BaseSeq = getU16(&frame[0]);
  f.Count = frame[2];
  f.Stride = frame[3];
  f.LengthXOR = getU16(&frame[4]);
  if (f.Count < 2 || f.Count > protocol::kMaxFECGroupSize) {
    return base::Err(base::Errorf("XOR parity group of {} packets", f.Count));
  }
  // inGroup divides by the stride, so a zero must not get past this check.
  if (f.Stride < 1 || f.Stride > protocol::kMaxFECStride) {
    return base::Err(base::Errorf("XOR parity stride {} out of range", f.Stride));
  }
  f.Payload.assign(frame.begin() + protocol::kFECFrameHeaderSize, frame.end());
  return f;
}

base::Result<RSFECFrame> ParseRSFECFrame(base::ByteView frame) {
  if (frame.size() < protocol::kRSFECFrameHeaderSize + 1) {
    return base::Err(base::Errorf("Reed-Solomon parity frame too short: {} bytes", frame.size()));
  }
  size_t n = frame.size() - protocol::kRSFECFrameHeaderSize;
  if (n > protocol::kMaxFECPayload) {
    return base::Err(base::Errorf("Reed-Solomon parity payload too long: {} bytes", n));
  }
  RSFECFrame f;
  f.GroupID = getU16(&frame[0]);
  f.BaseSeq = getU16(&frame[2]);
  f.SourceCount = frame[4];
  f.ParityCount = frame[5];
  f.ParityIndex = frame[6];
  f.Flags = frame[7];
  // This is the parity row applied to the sources' length prefixes, not a length itself, so it has
  // no range to check.
  f.CodedLenField = getU16(&frame[8]);
  if (f.GroupID == 0) return base::Err("Reed-Solomon parity frame with group 0");
  if (f.SourceCount < 2 || f.SourceCount > protocol::kMaxRSSourceCount) {
    return base::Err(base::Errorf("Reed-Solomon block of {} sources", f.SourceCount));
  }
  if (f.ParityCount < 1 || f.ParityCount > protocol::kMaxRSParityCount) {
    return base::Err(base::Errorf("Reed-Solomon block with {} parity shards", f.ParityCount));
  }
  // OnParity uses the index on a vector of ParityCount shards: with 3 parity shards only 0 to 2
  // may pass.
  if (f.ParityIndex >= f.ParityCount) {
    return base::Err(base::Errorf("Reed-Solomon parity index {} of {}", f.ParityIndex, f.ParityCount));
  }
  if (f.Flags != 0 && f.Flags != protocol::kRSFlagKeyframe) {
    return base::Err(base::Errorf("Reed-Solomon parity flags {:#04x}", f.Flags));
  }
  f.CodedPayload.assign(frame.begin() + protocol::kRSFECFrameHeaderSize, frame.end());
  return f;
}

// --- ReceivedMedia ---

ReceivedMedia::ReceivedMedia() : slots_(kFECMediaWindow) {}

// advanced_ keeps running. Only its distance from a group's arrivedAt matters, and both decoders
// drop their pending groups together with this reset.
void ReceivedMedia::Reset() {
  for (slot& s : slots_) s.valid = false;
  hasLatest_ = false;
  latest_ = 0;
}

// A packet lives in slot seq % 1024. Because 1024 divides 65536 the mapping has no break at the
// wrap: 65535 uses slot 1023 and the next sequence, 0, uses slot 0.
bool ReceivedMedia::Insert(uint16_t seq, base::ByteView payload) {
  if (!hasLatest_) {
    hasLatest_ = true;
    latest_ = seq;
  } else {
    // Distance ahead of the newest, modulo 65536: with latest_ 65534, sequence 3 is 5 ahead.
    // Distances from 0x8000 up count as behind.
    uint16_t forward = static_cast<uint16_t>(seq - latest_);
    if (forward != 0 && forward < kForwardHalf) {
      // Forget what falls out of the window now, so a slot can never hold a
      // packet from an earlier turn of the 16-bit sequence.
      if (forward >= kFECMediaWindow) {
        // A jump this long passes every slot, so clear them all instead of walking.
        for (slot& s : slots_) s.valid = false;
      } else {
        // The end test sits in the body because s may wrap, where s <= seq would fail. From
        // latest_ 65534 to seq 1 it clears the slots of 65535, 0 and 1.
        for (uint16_t s = static_cast<uint16_t>(latest_ + 1);; ++s) {
          slots_[s % kFECMediaWindow].valid = false;
          if (s == seq) break;
        }
      }
      latest_ = seq;
      advanced_ += forward;
    } else if (static_cast<uint16_t>(latest_ - seq) >= kFECMediaWindow) {
      // The window is latest_ and the 1023 sequences before it. With latest_ 5000, 3977 is still
      // accepted; 3976 is refused, since it shares slot 904 with 5000.
      return false;
    }
  }
  // Checked only after the window has moved, so an unprotectable packet still advances latest_ and
  // ages pending groups.
  if (!protectable(payload)) return false;
  slot& s = slots_[seq % kFECMediaWindow];
  // The first copy wins. Returning false also spares the caller a retry of pending groups, as
  // nothing new was learned.
  if (s.valid && s.seq == seq) return false;
  s.valid = true;
  s.seq = seq;
  s.payload.assign(payload.begin(), payload.end());
  return true;
}

// The pointer leads into the slot, so a later Insert may change the bytes behind it; use it before
// inserting anything.
const base::Bytes* ReceivedMedia::Find(uint16_t seq) const {
  // A sequence ahead of latest_ fails here too: latest_ + 1 gives a distance of 65535.
  if (!hasLatest_ || static_cast<uint16_t>(latest_ - seq) >= kFECMediaWindow) return nullptr;
  const slot& s = slots_[seq % kFECMediaWindow];
  return s.valid && s.seq == seq ? &s.payload : nullptr;
}

// --- XORFECDecoder ---

namespace {

// Length and payload are left out on purpose of the comparison: a repeated parity frame names the
// same group whatever it carries.
bool sameGroup(const FECFrame& a, const FECFrame& b) {
  return a.BaseSeq == b.BaseSeq && a.Count == b.Count && a.Stride == b.Stride;
}

bool inGroup(const FECFrame& f, uint16_t seq) {
  // With BaseSeq 65534, Stride 2 and Count 4 the members are 65534, 0, 2 and 4. Sequence 2 has
  // offset 4 and index 2, so it belongs; 6 has index 4 and does not; 1 has the odd offset 3.
  uint16_t offset = static_cast<uint16_t>(seq - f.BaseSeq);
  return offset % f.Stride == 0 && offset / f.Stride < f.Count;
}

}  // namespace

void XORFECDecoder::Reset() {
  media_.Reset();
  pending_.clear();
}

void XORFECDecoder::expire() {
  uint64_t now = media_.Advanced();
  // Advanced never decreases, so the subtraction cannot wrap. A group survives 1024 steps of
  // forward movement and goes at the next one.
  std::erase_if(pending_, [now](const auto& g) { return now - g.arrivedAt > kFECMediaWindow; });
}

base::Result<XORFECDecoder::evaluation> XORFECDecoder::evaluate(const FECFrame& f) const {
  evaluation ev;
  uint16_t missingSeq = 0;
  for (int i = 0; i < f.Count; ++i) {
    uint16_t s = static_cast<uint16_t>(f.BaseSeq + i * f.Stride);
    if (media_.Find(s) == nullptr) {
      ++ev.missing;
      missingSeq = s;
    }
  }
  // Here packets stays empty, and callers tell a complete group (0) from one that must wait (2 or
  // more) by missing alone.
  if (ev.missing != 1) return ev;

  size_t n = f.Payload.size();
  // XORing the known packets out of the parity leaves the lost one, zero-padded to n. Lengths work
  // alike: for packets of 100, 120 and a lost 90 bytes LengthXOR is 70, and 70 ^ 100 ^ 120 gives
  // 90.
  base::Bytes buf = f.Payload;
  uint16_t length = f.LengthXOR;
  size_t longestKnown = 0;
  for (int i = 0; i < f.Count; ++i) {
    uint16_t s = static_cast<uint16_t>(f.BaseSeq + i * f.Stride);
    const base::Bytes* p = media_.Find(s);
    if (p == nullptr) continue;
    // Also keeps the XOR loop below within buf.
    if (p->size() > n) return base::Err("XOR parity is shorter than a packet of its group");
    length ^= static_cast<uint16_t>(p->size());
    for (size_t t = 0; t < p->size(); ++t) buf[t] ^= (*p)[t];
    longestKnown = std::max(longestKnown, p->size());
  }
  // The parity is as long as the group's longest packet, and every byte past
  // the rebuilt packet's end must cancel out; anything else means the parity
  // and the received packets do not belong together.
  if (length < 1 || length > n || std::max<size_t>(longestKnown, length) != n ||
      !allZero(buf.data() + length, n - length)) {
    // The length > n test must stay ahead of allZero, whose n - length would otherwise wrap.
    return base::Err("XOR parity does not match the received packets");
  }
  buf.resize(length);
  ev.packets.push_back({missingSeq, std::move(buf)});
  return ev;
}

void XORFECDecoder::accept(std::vector<RecoveredPacket>& out, std::vector<RecoveredPacket>&& packets) {
  for (RecoveredPacket& p : packets) {
    // Insert copies the bytes, so it must run before the move. A rebuilt packet newer than latest_
    // moves the window just as a received one does.
    media_.Insert(p.Seq, p.Payload);
    out.push_back(std::move(p));
  }
}

void XORFECDecoder::completePending(uint16_t seq, std::vector<RecoveredPacket>& out) {
  // Worklist of packets already stored in the window. Each rebuilt packet joins it, since it may
  // be the last one another group lacked; it ends because packets are added only when a group
  // leaves pending_.
  std::vector<uint16_t> arrived{seq};
  while (!arrived.empty()) {
    uint16_t s = arrived.back();
    arrived.pop_back();
    for (size_t i = 0; i < pending_.size();) {
      if (!inGroup(pending_[i].frame, s)) {
        ++i;
        continue;
      }
      base::Result<evaluation> ev = evaluate(pending_[i].frame);
      if (ev && ev->missing > 1) {
        ++i;
        continue;
      }
      // The next group slides into index i, so i stays. Groups that are complete, solved or
      // contradictory all leave here.
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      if (!ev) continue;
      // Note the sequences before accept moves the packets away.
      for (const RecoveredPacket& p : ev->packets) arrived.push_back(p.Seq);
      accept(out, std::move(ev->packets));
    }
  }
}

std::vector<RecoveredPacket> XORFECDecoder::OnMedia(uint16_t seq, base::ByteView payload) {
  std::vector<RecoveredPacket> out;
  bool stored = media_.Insert(seq, payload);
  // Runs after Insert so that it sees the window's new position, and before the retry so that
  // outdated groups are not tried.
  expire();
  if (stored) completePending(seq, out);
  return out;
}

base::Result<FECRecovery> XORFECDecoder::OnParity(base::ByteView frame) {
  expire();
  base::Result<FECFrame> parsed = ParseFECFrame(frame);
  if (!parsed) return base::Err(parsed.error());
  FECFrame& f = *parsed;
  auto known =
      std::find_if(pending_.begin(), pending_.end(), [&](const group& g) { return sameGroup(g.frame, f); });
  // A group waits at most once; the new frame takes the old one's place and, if it must wait,
  // starts a new age.
  if (known != pending_.end()) pending_.erase(known);

  base::Result<evaluation> ev = evaluate(f);
  // The contradictory frame is not queued, so it cannot fail again on later media.
  if (!ev) return base::Err(ev.error());
  FECRecovery r;
  r.Missing = ev->missing;
  if (ev->missing == 0) return r;
  if (ev->packets.empty()) {
    r.Outcome = FECOutcome::kWaiting;
    pending_.push_back({std::move(f), media_.Advanced()});
    // New groups join at the back, so the front has waited longest.
    if (pending_.size() > kFECMaxPendingGroups) pending_.pop_front();
    return r;
  }
  r.Outcome = FECOutcome::kRecovered;
  uint16_t rebuilt = ev->packets.front().Seq;
  accept(r.Packets, std::move(ev->packets));
  // May add packets of other groups, so Packets can hold more than Missing counts.
  completePending(rebuilt, r.Packets);
  return r;
}

// --- RSFECDecoder ---

namespace {

// Blocks are consecutive sequences. With baseSeq 65530 and k 10, sequence 2 has offset 8 and is
// inside; 65529 wraps to offset 65535 and is outside.
bool inBlock(uint16_t baseSeq, int k, uint16_t seq) { return static_cast<uint16_t>(seq - baseSeq) < k; }

}  // namespace

RSFECDecoder::RSFECDecoder() { protocol::initGF256(); }

void RSFECDecoder::Reset() {
  media_.Reset();
  pending_.clear();
}

void RSFECDecoder::expire() {
  uint64_t now = media_.Advanced();
  std::erase_if(pending_, [now](const auto& g) { return now - g.arrivedAt > kFECMediaWindow; });
}

base::Result<RSFECDecoder::evaluation> RSFECDecoder::evaluate(const block& b) {
  evaluation ev;
  std::vector<int> missing;
  std::vector<int> known;
  for (int j = 0; j < b.k; ++j) {
    if (media_.Find(static_cast<uint16_t>(b.baseSeq + j)) == nullptr) {
      missing.push_back(j);
    } else {
      known.push_back(j);
    }
  }
  // A block is solved as soon as its rows suffice, so there is never a spare
  // row to cross-check with; the first e rows present are the ones used.
  std::vector<int> rows;
  for (int i = 0; i < b.m; ++i) {
    if (!b.parity[i].empty()) rows.push_back(i);
  }
  ev.missing = static_cast<int>(missing.size());
  // Each parity row is one equation, so e losses need e rows: with two rows present, two losses
  // are solved and three must wait.
  if (missing.empty() || missing.size() > rows.size()) return ev;

  const size_t shardLen = protocol::kRSLengthPrefixSize + b.longest;
  const uint8_t* coef = protocol::cauchyMatrix(b.k, b.m);
  if (coef == nullptr) return base::Err("Reed-Solomon block shape out of range");
  if (shards_.size() < static_cast<size_t>(b.k)) shards_.resize(static_cast<size_t>(b.k));
  // Clears what an earlier solve left behind; the zero padding after each packet is part of the
  // equations.
  for (int j = 0; j < b.k; ++j) shards_[j].assign(shardLen, 0);
  for (int j : known) {
    const base::Bytes& p = *media_.Find(static_cast<uint16_t>(b.baseSeq + j));
    // Guards the memcpy below, as the shard has room for only b.longest payload bytes.
    if (p.size() > b.longest) return base::Err("a received packet is longer than its Reed-Solomon block");
    putU16(shards_[j].data(), static_cast<uint16_t>(p.size()));
    std::memcpy(shards_[j].data() + protocol::kRSLengthPrefixSize, p.data(), p.size());
  }

  // Subtract the known sources from the chosen parity rows; what is left is the
  // missing sources times the square Cauchy submatrix of those rows and columns.
  const int e = static_cast<int>(missing.size());
  std::vector<base::Bytes> rhs(static_cast<size_t>(e));
  std::vector<uint8_t> a(static_cast<size_t>(e * e));
  for (int r = 0; r < e; ++r) {
    int row = rows[r];
    // Worked on as a copy, so the block's own parity stays intact.
    rhs[r] = b.parity[row];
    for (int j : known) protocol::gfAddScaled(rhs[r], shards_[j], coef[row * b.k + j]);
    // Picks the columns of the missing sources. With k = 4, sources 1 and 3 missing and rows 0 and
    // 2 in use, `a` is made of coef[1], coef[3], coef[9] and coef[11].
    for (int c = 0; c < e; ++c) a[r * e + c] = coef[row * b.k + missing[c]];
  }
  if (base::Status st = invert(a, e); !st) return base::Err(st.error());
  std::vector<const uint8_t*> in(static_cast<size_t>(e));
  std::vector<uint8_t*> out(static_cast<size_t>(e));
  for (int r = 0; r < e; ++r) {
    in[r] = rhs[r].data();
    // Solutions land in the missing sources' own shards, so the check below can read all k lengths
    // from one array.
    out[r] = shards_[missing[r]].data();
  }
  protocol::gfMatrixMultiply(a.data(), e, e, in.data(), out.data(), shardLen);

  // Check what the algebra cannot: each rebuilt shard must be a well-formed
  // length-prefixed packet, and the block's longest packet must be exactly as
  // long as the parity.
  size_t longest = 0;
  for (int j = 0; j < b.k; ++j) {
    size_t len = getU16(shards_[j].data());
    longest = std::max(longest, len);
    if (std::find(missing.begin(), missing.end(), j) == missing.end()) continue;
    if (len < 1 || len > b.longest ||
        !allZero(shards_[j].data() + protocol::kRSLengthPrefixSize + len, b.longest - len)) {
      return base::Err("Reed-Solomon parity does not match the received packets");
    }
  }
  if (longest != b.longest) return base::Err("Reed-Solomon parity does not match the received packets");
  for (int j : missing) {
    size_t len = getU16(shards_[j].data());
    const uint8_t* p = shards_[j].data() + protocol::kRSLengthPrefixSize;
    // Copied out because the next solve overwrites shards_.
    ev.packets.push_back({static_cast<uint16_t>(b.baseSeq + j), base::Bytes(p, p + len)});
  }
  return ev;
}

void RSFECDecoder::completePending(uint16_t seq, std::vector<RecoveredPacket>& out) {
  std::vector<uint16_t> arrived{seq};
  while (!arrived.empty()) {
    uint16_t s = arrived.back();
    arrived.pop_back();
    for (size_t i = 0; i < pending_.size();) {
      const block& b = pending_[i];
      if (!inBlock(b.baseSeq, b.k, s)) {
        ++i;
        continue;
      }
      base::Result<evaluation> ev = evaluate(b);
      // Several losses can be solved here, so waiting shows as missing packets with none rebuilt,
      // not as a count above one.
      if (ev && ev->missing > 0 && ev->packets.empty()) {
        ++i;
        continue;
      }
      // b refers into pending_ and must not be used after this; ev owns its packets.
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      if (!ev) continue;
      for (RecoveredPacket& p : ev->packets) {
        media_.Insert(p.Seq, p.Payload);
        arrived.push_back(p.Seq);
        out.push_back(std::move(p));
      }
    }
  }
}

std::vector<RecoveredPacket> RSFECDecoder::OnMedia(uint16_t seq, base::ByteView payload) {
  std::vector<RecoveredPacket> out;
  bool stored = media_.Insert(seq, payload);
  expire();
  if (stored) completePending(seq, out);
  return out;
}

base::Result<FECRecovery> RSFECDecoder::OnParity(base::ByteView frame) {
  expire();
  base::Result<RSFECFrame> parsed = ParseRSFECFrame(frame);
  if (!parsed) return base::Err(parsed.error());
  const RSFECFrame& f = *parsed;

  block b;
  auto known =
      std::find_if(pending_.begin(), pending_.end(), [&](const block& p) { return p.groupID == f.GroupID; });
  if (known != pending_.end()) {
    // Group numbers wrap, so a block with another shape under the same number
    // is a newer block and replaces the old one.
    if (known->baseSeq == f.BaseSeq && known->k == f.SourceCount && known->m == f.ParityCount &&
        known->flags == f.Flags && known->longest == f.CodedPayload.size()) {
      // Takes over the parity shards gathered so far and the original arrivedAt, so further parity
      // does not prolong the block's life.
      b = std::move(*known);
    }
    pending_.erase(known);
  }
  // Empty only when no pending block was taken over, since m is at least 1.
  if (b.parity.empty()) {
    b.groupID = f.GroupID;
    b.baseSeq = f.BaseSeq;
    b.k = f.SourceCount;
    b.m = f.ParityCount;
    b.flags = f.Flags;
    b.longest = f.CodedPayload.size();
    b.parity.resize(static_cast<size_t>(b.m));
    b.arrivedAt = media_.Advanced();
  }
  base::Bytes& shard = b.parity[f.ParityIndex];
  // A repeated parity index keeps the first shard. Length field and payload are joined because one
  // row of coefficients covers both, which lets the lost lengths be solved with the bytes.
  if (shard.empty()) {
    shard.resize(protocol::kRSLengthPrefixSize + f.CodedPayload.size());
    putU16(shard.data(), f.CodedLenField);
    std::copy(f.CodedPayload.begin(), f.CodedPayload.end(), shard.begin() + protocol::kRSLengthPrefixSize);
  }

  base::Result<evaluation> ev = evaluate(b);
  // The block has already left pending_, so an error drops its earlier shards as well.
  if (!ev) return base::Err(ev.error());
  FECRecovery r;
  r.Missing = ev->missing;
  if (ev->missing == 0) return r;
  if (ev->packets.empty()) {
    r.Outcome = FECOutcome::kWaiting;
    // Goes to the back even if it waited before, so the limit evicts the block that has gone
    // longest without a new parity frame.
    pending_.push_back(std::move(b));
    if (pending_.size() > kFECMaxPendingGroups) pending_.pop_front();
    return r;
  }
  r.Outcome = FECOutcome::kRecovered;
  // Store all rebuilt packets before retrying other blocks, so each retry sees the full set.
  std::vector<uint16_t> rebuilt;
  for (RecoveredPacket& p : ev->packets) {
    media_.Insert(p.Seq, p.Payload);
    rebuilt.push_back(p.Seq);
    r.Packets.push_back(std::move(p));
  }
  for (uint16_t s : rebuilt) completePending(s, r.Packets);
  return r;
}

}  // namespace tessaro::phone
