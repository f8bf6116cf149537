// Drives one ReliableChannel with a sequence of operations decoded from the
// input: raw frames, raw acknowledgements, messages to send, clock steps and
// synthesised fragments near the receive window (so that long messages and the
// reassembly bound are reachable from short inputs).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/packets.h"
#include "protocol/reliable.h"

namespace {

using namespace tessaro;
using protocol::ReliableChannel;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  bool empty() const { return left_ == 0; }
  uint8_t Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  uint16_t U16() {
    uint16_t hi = Byte();
    return static_cast<uint16_t>((hi << 8) | Byte());
  }
  base::ByteView Take(size_t n) {
    n = n < left_ ? n : left_;
    base::ByteView v(p_, n);
    p_ += n;
    left_ -= n;
    return v;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  ReliableChannel ch;
  base::MonoTime now{};
  uint32_t expected = 0;  // the receiver's cumulative value, as last reported
  size_t enqueued = 0;
  protocol::ReliableReceiveResult rx;
  protocol::WireFrames out;
  base::Bytes body;
  while (!in.empty()) {
    switch (in.Byte() % 5) {
      case 0: {  // a raw frame of any length
        base::ByteView frame = in.Take(in.U16() % 2048);
        ch.ReceiveInto(frame, rx);
        check(rx.Ok == (frame.size() >= protocol::kReliableFrameHeaderSize));
        if (rx.Ok) expected = protocol::ReadU32BE(rx.Ack.data());
        for (const auto& m : rx.Messages) check(m.Body.size() <= protocol::kReliableMaxMessageSize);
        break;
      }
      case 1:  // a raw acknowledgement of any length
        ch.ProcessAck(in.Take(in.Byte() % 16));
        break;
      case 2: {  // a message to send
        uint8_t channel = in.Byte(), subType = in.Byte();
        body.assign(in.U16() % 4000, 0x5A);
        out.clear();
        ch.EnqueueInto(channel, subType, body, now, out);
        check(!out.empty() && out.size() == (body.empty() ? 1 : (body.size() + 899) / 900));
        enqueued += out.size();
        break;
      }
      case 3: {  // the clock moves on and the tick runs
        now += std::chrono::milliseconds(in.U16());
        out.clear();
        bool failed = ch.DueRetransmitsInto(now, out);
        check(!failed || out.empty());
        break;
      }
      case 4: {  // a fragment or final frame near the window, with a large zero body
        uint32_t seq = expected + in.Byte() % 70;
        uint8_t channel = in.Byte() % 4;
        uint8_t flags = in.Byte();
        body.assign(protocol::kReliableFrameHeaderSize + in.U16(), 0);
        protocol::WriteU32BE(body.data(), seq);
        protocol::WriteU32BE(body.data() + 4, in.U16());
        body[8] = channel;
        body[10] = flags;
        ch.ReceiveInto(body, rx);
        check(rx.Ok);
        expected = protocol::ReadU32BE(rx.Ack.data());
        for (const auto& m : rx.Messages) check(m.Body.size() <= protocol::kReliableMaxMessageSize);
        break;
      }
    }
    check(ch.UnackedCount() <= enqueued);
    check(ch.HasUnacked() == (ch.UnackedCount() > 0));
  }
  return 0;
}
