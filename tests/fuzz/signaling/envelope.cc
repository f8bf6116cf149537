// Opening envelopes from the signaling server: any text or bytes give a
// record or an error. Since random input never carries a valid tag, one mode
// seals the input as the body first, so the JSON readers behind the tag are
// reached too; a record that opens must survive a second round unchanged.
#include "signaling/envelope.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

const tessaro::base::Bytes kSecret(32, 0x42);

template <typename T>
void roundTrip(const T& record) {
  auto again = tessaro::signaling::SealEnvelopeBase64URL(record, kSecret);
  if (!again) std::abort();
  auto back = tessaro::signaling::OpenEnvelopeBase64URL<T>(*again, kSecret);
  if (!back) std::abort();
  // Values in a record read back equal, floating point included, since the
  // writer prints the shortest text that reads back exactly.
  if (!(*back == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessaro::signaling;
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  tessaro::base::ByteView restBytes(data + 1, size - 1);
  switch (mode % 4) {
    case 0:
      (void)OpenEnvelopeBase64URL<KnockPayload>(rest, kSecret);
      break;
    case 1:
      (void)OpenEnvelope<HostAdvertisement>(restBytes, kSecret);
      break;
    case 2:
    case 3: {
      auto json = tessaro::base::ParseJSON(rest);
      if (!json) break;
      auto sealed = SealEnvelopeJSONBase64URL(*json, kSecret);
      if (!sealed) std::abort();
      if (mode % 4 == 2) {
        if (auto k = OpenEnvelopeBase64URL<KnockPayload>(*sealed, kSecret)) {
          roundTrip(*k);
          (void)CreatedAtTime(*k);
        }
      } else if (auto a = OpenEnvelopeBase64URL<HostAdvertisement>(*sealed, kSecret)) {
        roundTrip(*a);
        (void)UpdatedAtTime(*a);
      }
      break;
    }
  }
  return 0;
}
