// Encoder and decoder together under fuzzer-chosen settings, payloads (video
// headers included) and losses: every packet the phone rebuilds must be one
// that was lost, byte for byte as the relay sent it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "protocol/fec.h"
#include "protocol/fec_rs.h"
#include "tools/phone/fec_decoder.h"

namespace {

using tessaro::base::Bytes;
using tessaro::phone::RecoveredPacket;

constexpr int kMaxPackets = 96;

struct Check {
  const std::map<uint16_t, Bytes>& sent;
  const std::set<uint16_t>& lost;
  std::set<uint16_t> rebuilt;

  void operator()(const std::vector<RecoveredPacket>& packets) {
    for (const RecoveredPacket& p : packets) {
      auto it = sent.find(p.Seq);
      if (it == sent.end() || it->second != p.Payload || !lost.count(p.Seq)) __builtin_trap();
      if (!rebuilt.insert(p.Seq).second) __builtin_trap();
    }
  }
};

Bytes payload(FuzzedDataProvider& fdp) {
  size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 1401);
  Bytes p = fdp.ConsumeBytes<uint8_t>(n);
  // Short input still gives full-size packets; the tail is a pattern.
  for (size_t i = p.size(); i < n; ++i) p.push_back(static_cast<uint8_t>(i * 29 + n));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  bool useRS = fdp.ConsumeBool();
  tessaro::protocol::FECEncoder xorEncoder;
  tessaro::protocol::RSFECEncoder rsEncoder;
  if (useRS) {
    int k = fdp.ConsumeIntegralInRange<int>(-1, 18), m = fdp.ConsumeIntegralInRange<int>(-1, 5);
    int kk = fdp.ConsumeIntegralInRange<int>(-1, 18), km = fdp.ConsumeIntegralInRange<int>(-1, 5);
    rsEncoder.Configure(k, m, kk, km, fdp.ConsumeBool());
  } else {
    xorEncoder.Configure({fdp.ConsumeIntegralInRange<int>(-1, 18), fdp.ConsumeIntegralInRange<int>(-1, 5)});
  }

  std::map<uint16_t, Bytes> sent;
  std::set<uint16_t> lost;
  Check check{sent, lost, {}};
  tessaro::phone::XORFECDecoder xorDecoder;
  tessaro::phone::RSFECDecoder rsDecoder;
  uint16_t seq = fdp.ConsumeIntegral<uint16_t>();
  for (int i = 0; i < kMaxPackets && fdp.remaining_bytes() > 0; ++i, ++seq) {
    Bytes p = payload(fdp);
    sent[seq] = p;
    // The relay sends the media first and feeds the encoder afterwards.
    bool mediaLost = fdp.ConsumeBool();
    if (mediaLost) {
      lost.insert(seq);
    } else {
      check(useRS ? rsDecoder.OnMedia(seq, p) : xorDecoder.OnMedia(seq, p));
    }
    std::vector<Bytes> parity;
    if (useRS) {
      for (const auto& f : rsEncoder.Ingest(seq, p)) parity.push_back(f.Encode());
    } else if (auto f = xorEncoder.Ingest(seq, p)) {
      parity.push_back(f->Encode());
    }
    for (const Bytes& frame : parity) {
      if (fdp.ConsumeBool()) continue;
      auto r = useRS ? rsDecoder.OnParity(frame) : xorDecoder.OnParity(frame);
      if (!r) __builtin_trap();  // the encoders' own frames always decode
      check(r->Packets);
    }
    if (fdp.ConsumeIntegralInRange<int>(0, 15) == 0) {
      // The relay reconfigures mid-stream.
      if (useRS) {
        // One statement per value: arguments of a call are evaluated in an
        // order each compiler picks, and an input must mean the same to the
        // fuzzer (clang) and to the corpus replay (g++).
        int k = fdp.ConsumeIntegralInRange<int>(0, 16);
        int m = fdp.ConsumeIntegralInRange<int>(0, 4);
        int kk = fdp.ConsumeIntegralInRange<int>(0, 16);
        int km = fdp.ConsumeIntegralInRange<int>(0, 4);
        bool boost = fdp.ConsumeBool();
        rsEncoder.Configure(k, m, kk, km, boost);
      } else {
        xorEncoder.Configure({fdp.ConsumeIntegralInRange<int>(0, 16), fdp.ConsumeIntegralInRange<int>(0, 4)});
      }
    }
  }
  return 0;
}
