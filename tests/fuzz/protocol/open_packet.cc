// Datagrams from the network: the header check and OpenWithAEAD under a fixed
// key, then the body decoder of the packet's type. Forged tags never open, so
// the decoders are also reached directly (raw bodies) and through a seal-then-
// open round trip of fuzzer-chosen bodies, which must always succeed.
//
// The first input byte picks the mode; the rest is the packet or the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/packets.h"
#include "protocol/seal.h"
#include "protocol/status.h"

namespace {

using namespace tessaro;
namespace protocol = tessaro::protocol;

const protocol::AEAD* fixedAEAD() {
  static protocol::AEADPtr aead = *protocol::AEAD::New(base::Bytes(32, 0x24));
  return aead.get();
}

void check(bool ok) {
  if (!ok) std::abort();
}

void parseStatus(std::string_view json) {
  auto s = protocol::ParseStatusJSON(json);
  if (s) (void)protocol::EncodeStatusJSON(*s);
}

// Runs the decoder of `type` over `body`, and re-encodes what it decoded.
void decodeBody(uint8_t type, base::ByteView body) {
  switch (type) {
    case protocol::TypeProbe:
      if (auto p = protocol::DecodeProbe(body)) (void)protocol::EncodePong(p->Token, p->Nonce, {});
      break;
    case protocol::TypePong:
      if (auto p = protocol::DecodePong(body)) parseStatus(p->StatusJSON);
      break;
    case protocol::TypeHello:
      if (auto h = protocol::DecodeHello(body)) {
        check(20 + h->Name.size() <= body.size());
        base::Bytes encoded =
            protocol::EncodeHello(h->ClientNonce, h->ProposedSize, h->Name, h->Capabilities);
        auto again = protocol::DecodeHello(encoded);
        check(again && again->Name == h->Name && again->Capabilities == h->Capabilities);
      }
      break;
    case protocol::TypeHelloAck:
      if (auto a = protocol::DecodeHelloAck(body)) parseStatus(a->StatusJSON);
      break;
    case protocol::TypePunch:
      if (auto p = protocol::DecodePunch(body)) parseStatus(p->StatusJSON);
      break;
    case protocol::TypeMedia:
      if (auto m = protocol::DecodeMediaFrame(body)) check(m->Payload.size() + 3 == body.size());
      break;
    case protocol::TypeMediaNack:
      if (auto n = protocol::DecodeMediaNack(body))
        check(!n->empty() && n->size() <= protocol::MaxNackEntries);
      break;
    case protocol::TypeLinkFeedback:
      if (auto fb = protocol::DecodeLinkFeedback(body)) {
        if (body.size() >= protocol::LinkFeedbackFull)
          check(protocol::DecodeLinkFeedback(protocol::EncodeLinkFeedback(*fb)) == fb);
      }
      break;
    case protocol::TypeTunnelData:
      (void)protocol::DecodeTunnelData(body);
      break;
    case protocol::TypePing:
      check(protocol::EncodePingReply(body, protocol::CapPingUptime, 1234).size() <= 16);
      (void)protocol::DecodePing(body);
      break;
    case protocol::TypeMTUProbe:
      if (auto p = protocol::DecodeMTUProbe(body)) {
        check(protocol::EncodeMTUProbe(p->ProbeID, p->ProbeSize, p->BodyLength).size() == body.size());
      }
      break;
    default:
      (void)protocol::ParseCapabilitiesTrailer(body);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  base::ByteView rest(data + 1, size - 1);
  base::Bytes bodyBuf;
  switch (mode % 4) {
    case 0: {  // a datagram as received
      auto opened = protocol::OpenWithAEAD(rest, fixedAEAD(), bodyBuf);
      if (opened) decodeBody(opened->Type, opened->Body);
      base::Bytes copy(rest.begin(), rest.end());
      auto inPlace = protocol::OpenWithAEADInPlace(copy, fixedAEAD());
      check(inPlace.has_value() == opened.has_value());
      break;
    }
    case 1: {  // a raw body of the type named by the mode byte's high bits
      static const uint8_t types[] = {
          protocol::TypeProbe,      protocol::TypePong,  protocol::TypeHello,     protocol::TypeHelloAck,
          protocol::TypePunch,      protocol::TypeMedia, protocol::TypeMediaNack, protocol::TypeLinkFeedback,
          protocol::TypeTunnelData, protocol::TypePing,  protocol::TypeMTUProbe};
      decodeBody(types[(mode >> 2) % sizeof types], rest);
      parseStatus(base::AsString(rest));
      break;
    }
    case 2: {  // sealed by us, so it must open to exactly the same body
      if (rest.empty()) break;
      uint8_t type = rest[0];
      if (!protocol::IsValidPacketType(type)) type = protocol::TypeMedia;
      base::ByteView body = rest.subspan(1);
      base::Bytes packet;
      check(protocol::SealWithAEADInto(packet, type, 7, protocol::RandomNonceCounter(true), body, fixedAEAD())
                .has_value());
      auto opened = protocol::OpenWithAEAD(packet, fixedAEAD(), bodyBuf);
      check(opened && opened->Type == type && opened->Body.size() == body.size() &&
            (body.empty() || std::memcmp(opened->Body.data(), body.data(), body.size()) == 0));
      decodeBody(type, opened->Body);
      break;
    }
    case 3: {  // window updates driven by the input
      protocol::ReplayWindow replay;
      protocol::UplinkDedupWindow dedup;
      for (size_t i = 0; i + 8 <= rest.size(); i += 8) {
        uint64_t n = protocol::ReadU64BE(rest.data() + i) >> (rest[i] % 56);
        bool first = replay.Accept(n, false);
        if (first) check(!replay.Accept(n, false));
        uint16_t q = static_cast<uint16_t>(n);
        if (dedup.Accept(q)) check(!dedup.Accept(q));
      }
      break;
    }
  }
  return 0;
}
