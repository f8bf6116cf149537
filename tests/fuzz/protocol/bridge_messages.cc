// The bodies of the stream and tunnel messages, as a phone (or a relay, for
// the phone's side) may send them: every decoder over any bytes, and what it
// decoded encoded again, which must give the same message back.
//
// The first input byte picks the decoder; the rest is the body.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/bridge_codec.h"

namespace {

using namespace tessaro;
namespace protocol = tessaro::protocol;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const base::Bytes& a, base::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  base::ByteView body(data + 1, size - 1);
  switch (mode % 5) {
    case 0:
    case 1: {
      auto open = mode % 5 == 0 ? protocol::DecodeTCPOpen(body) : protocol::DecodeUDPOpen(body);
      check(open.has_value() == (body.size() > 4));
      if (open) check(same(protocol::EncodeBridgeOpen(open->id, open->port, open->target), body));
      break;
    }
    case 2: {
      auto opened = protocol::DecodeBridgeOpened(body);
      check(opened.has_value() == (body.size() >= 3));
      if (!opened) break;
      // A failure keeps its text; a success carries none.
      auto again =
          protocol::DecodeBridgeOpened(protocol::EncodeTCPOpened(opened->id, opened->ok, opened->error));
      check(again && again->id == opened->id && again->ok == opened->ok);
      check(again->error == (opened->ok ? std::string() : opened->error));
      break;
    }
    case 3: {
      auto d = protocol::DecodeTCPData(body);
      check(d.has_value() == (body.size() >= 2));
      if (d) check(same(protocol::EncodeTCPData(d->id, d->data), body));
      break;
    }
    default: {
      auto tcp = protocol::DecodeTCPClose(body);
      auto udp = protocol::DecodeUDPClose(body);
      check(tcp == udp && tcp.has_value() == (body.size() >= 2));
      if (tcp) check(same(protocol::EncodeTCPClose(*tcp), body.subspan(0, 2)));
      break;
    }
  }
  return 0;
}
