// The phone's media receiver fed whatever a relay (or anyone with the
// session key) could send: media frames with any sequence, flags and payload,
// XOR and Reed-Solomon parity of any content, interleaved with ticks at any
// time. Nothing may crash, NACKs must decode and stay within 48 entries, and
// the counts must stay consistent.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <vector>

#include "protocol/packets.h"
#include "tools/phone/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaro;
  FuzzedDataProvider fdp(data, size);
  phone::MediaOptions o;
  o.ReedSolomon = fdp.ConsumeBool();
  o.XOR = !o.ReedSolomon && fdp.ConsumeBool();
  phone::MediaReceiver rx(o);
  auto now = base::MonoNow();
  uint16_t seq = fdp.ConsumeIntegral<uint16_t>();
  while (fdp.remaining_bytes() > 0) {
    now += std::chrono::microseconds(fdp.ConsumeIntegralInRange<int>(0, 300000));
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        seq = static_cast<uint16_t>(seq + fdp.ConsumeIntegralInRange<int>(-300, 300));
        uint8_t flags = fdp.ConsumeIntegral<uint8_t>();
        auto payload = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 1500));
        rx.OnMedia(seq, flags, payload, now);
        break;
      }
      case 1:
      case 2: {
        auto frame = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 1500));
        rx.OnParity(fdp.ConsumeBool(), frame, now);
        break;
      }
      default: {
        std::vector<base::Bytes> nacks;
        std::optional<base::Bytes> fb;
        rx.Tick(now, fdp.ConsumeIntegral<uint16_t>(), nacks, fb);
        for (const auto& n : nacks) {
          auto list = protocol::DecodeMediaNack(n);
          if (!list || list->empty() || list->size() > protocol::MaxNackEntries) __builtin_trap();
        }
        if (fb && !protocol::DecodeLinkFeedback(*fb)) __builtin_trap();
        break;
      }
    }
  }
  auto st = rx.Stats();
  uint64_t unique = st.Delivered + st.RecoveredFEC + st.Retransmitted;
  if (unique > st.Expected || unique + st.Lost != st.Expected) __builtin_trap();
  return 0;
}
