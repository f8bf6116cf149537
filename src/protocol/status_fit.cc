#include "protocol/status_fit.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "protocol/packets.h"
#include "protocol/seal.h"

namespace tessaro::protocol {

namespace {

constexpr size_t kPongFixed = 26;      // token, nonce, JSON length
constexpr size_t kHelloAckFixed = 28;  // session ID, server nonce, size, JSON length
constexpr size_t kCapsTrailer = 4;
constexpr size_t kPunchFixed = 4;  // the two length fields
constexpr size_t kMaxField = 65535;

size_t roomAfter(size_t datagramSize, size_t used) {
  used += SealOverhead;
  return datagramSize > used ? datagramSize - used : 0;
}

bool fits(const Status& s, size_t room) { return EncodeStatusJSON(s).size() <= room; }

}  // namespace

size_t StatusRoomInPong(size_t datagramSize) { return roomAfter(datagramSize, kPongFixed); }

size_t StatusRoomInHelloAck(size_t datagramSize, uint16_t agreedCaps) {
  return roomAfter(datagramSize, kHelloAckFixed + (agreedCaps != 0 ? kCapsTrailer : 0));
}

size_t StatusRoomInPunch(size_t datagramSize, size_t knockIDBytes) {
  return roomAfter(datagramSize, kPunchFixed + std::min(knockIDBytes, kMaxField));
}

Status FitStatus(Status s, size_t room) {
  if (fits(s, room)) return s;
  Status out = s;
  out.GlobalIPv6s.clear();
  out.Health.reset();
  out.Hosts.clear();
  for (auto& a : s.GlobalIPv6s) {
    out.GlobalIPv6s.push_back(std::move(a));
    if (!fits(out, room)) {
      out.GlobalIPv6s.pop_back();
      break;
    }
  }
  out.Health = std::move(s.Health);
  if (out.Health && !fits(out, room)) out.Health.reset();

  // Each host adds its compact text and, after the first, a comma; the
  // encoded length is then checked once more, so the estimate never decides.
  size_t used = EncodeStatusJSON(out).size();
  for (auto& h : s.Hosts) {
    size_t more = base::DumpJSON(h).size() + (out.Hosts.empty() ? 0 : 1);
    if (used + more > room) break;
    used += more;
    out.Hosts.push_back(std::move(h));
  }
  while (!out.Hosts.empty() && !fits(out, room)) out.Hosts.pop_back();
  return out;
}

}  // namespace tessaro::protocol
