// The phone's FEC decoders fed any mix of media and parity frames: arbitrary
// frames, frames with plausible headers and arbitrary bodies, and media around
// the sequences they name. Nothing may crash, and whatever comes out must be a
// packet the encoders could have protected.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "tools/phone/fec_decoder.h"

namespace {

using tessaro::base::Bytes;
using tessaro::phone::RecoveredPacket;

// Traps on a rebuilt packet that is empty or longer than kMaxFECPayload; an empty list passes.
void check(const std::vector<RecoveredPacket>& packets) {
  for (const RecoveredPacket& p : packets) {
    if (p.Payload.empty() || p.Payload.size() > tessaro::protocol::kMaxFECPayload) __builtin_trap();
  }
}

// Builds a parity frame with big-endian 16-bit fields, a 10-byte header when rs is set and 6 bytes
// otherwise. Counts and indexes stay in small ranges, while the last 16-bit field and the body are
// arbitrary.
Bytes plausibleHeader(FuzzedDataProvider& fdp, uint16_t base, bool rs) {
  Bytes f;
  auto put16 = [&f](uint16_t v) {
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v));
  };
  // The cast wraps modulo 65536, so base 2 with offset -4 names sequence 65534.
  uint16_t seq = static_cast<uint16_t>(base + fdp.ConsumeIntegralInRange<int>(-4, 32));
  if (rs) {
    put16(fdp.ConsumeIntegralInRange<uint16_t>(1, 4));  // few group numbers, so frames meet
    put16(seq);
    uint8_t m = fdp.ConsumeIntegralInRange<uint8_t>(1, 4);
    f.push_back(fdp.ConsumeIntegralInRange<uint8_t>(2, 16));
    f.push_back(m);
    // The index stays below m: with m = 3 it is 0, 1 or 2.
    f.push_back(fdp.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(m - 1)));
    f.push_back(fdp.ConsumeBool() ? 1 : 0);
    put16(fdp.ConsumeIntegral<uint16_t>());
  } else {
    put16(seq);
    f.push_back(fdp.ConsumeIntegralInRange<uint8_t>(2, 16));
    f.push_back(fdp.ConsumeIntegralInRange<uint8_t>(1, 4));
    put16(fdp.ConsumeIntegral<uint16_t>());
  }
  // ConsumeBytes returns fewer bytes than asked once the input runs out, so the body may be short
  // or empty.
  Bytes body = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 1400));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

}  // namespace

// Both decoders live through the whole input, so state left by earlier frames meets later ones.
// Media and plausible headers share base, which makes their sequence ranges overlap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  tessaro::phone::XORFECDecoder xorDecoder;
  tessaro::phone::RSFECDecoder rsDecoder;
  uint16_t base = fdp.ConsumeIntegral<uint16_t>();
  // Picking the operation uses up at least one byte while any remain, so the loop ends.
  while (fdp.remaining_bytes() > 0) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        uint16_t seq = static_cast<uint16_t>(base + fdp.ConsumeIntegralInRange<int>(-8, 40));
        Bytes payload = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 1500));
        check(xorDecoder.OnMedia(seq, payload));
        check(rsDecoder.OnMedia(seq, payload));
        break;
      }
      case 1: {
        Bytes frame = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 1500));
        if (auto r = xorDecoder.OnParity(frame)) check(r->Packets);
        if (auto r = rsDecoder.OnParity(frame)) check(r->Packets);
        break;
      }
      case 2:
        if (auto r = xorDecoder.OnParity(plausibleHeader(fdp, base, false))) check(r->Packets);
        break;
      case 3:
        if (auto r = rsDecoder.OnParity(plausibleHeader(fdp, base, true))) check(r->Packets);
        break;
      case 4:
        // Moves the sequence range without a reset, so the decoders must cope with a sudden jump.
        base = static_cast<uint16_t>(base + fdp.ConsumeIntegral<uint16_t>());
        break;
      default:
        if (fdp.ConsumeBool()) {
          xorDecoder.Reset();
        } else {
          rsDecoder.Reset();
        }
        break;
    }
  }
  return 0;
}
