// The subscription stream as the transport reads it: arbitrary bytes, cut
// into arbitrary chunks, split into bounded lines, each decoded as an event;
// message texts are opened as knocks and every line is also tried as a Date
// header. Nothing may crash, hang or read out of bounds, and no line handed
// on may exceed the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "signaling/clock_offset.h"
#include "signaling/envelope.h"
#include "signaling/event_line.h"
#include "signaling/http_date.h"

namespace {

const tessaro::base::Bytes kSecret(32, 0x42);
constexpr size_t kMaxLine = 512;  // small, so the fuzzer reaches the limit

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaro::signaling;
  if (size < 1) return 0;
  // The first byte sets the chunk size, so lines straddle chunk borders.
  size_t chunk = size_t(data[0] % 64) + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  ClockOffsetEstimate clock;
  LineSplitter lines(16, kMaxLine);
  auto onLine = [&](std::string_view raw) {
    if (raw.size() > kMaxLine) std::abort();
    std::string_view line = tessaro::base::TrimSpace(raw);
    if (auto t = ParseHTTPDate(line))
      clock.RecordServerTime(*t, tessaro::base::WallNow(), tessaro::base::MonoNow());
    auto ev = DecodeEventLine(line);
    if (!ev) return true;
    if (ev->Time > 0) clock.RecordServerTime(ev->Time, tessaro::base::WallNow(), tessaro::base::MonoNow());
    if (ev->Event == kEventMessage && !ev->Message.empty()) {
      (void)OpenEnvelopeBase64URL<KnockPayload>(ev->Message, kSecret);
    }
    return true;
  };
  bool ok = true;
  for (size_t at = 0; ok && at < stream.size(); at += chunk)
    ok = lines.Feed(stream.substr(at, chunk), onLine);
  if (ok) lines.Finish(onLine);
  return 0;
}
