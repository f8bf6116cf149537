/*
 * Pins the wire layout of the protocol's message bodies. Expected bytes are put together by hand
 * from small helpers and compared with what the encoders write, and the same bytes then go through
 * the decoders. Several tests also feed a decoder the shorter prefixes of a valid body, since a
 * cut body must give no value rather than a partly filled one. The status record travels as JSON
 * inside some of these bodies, so its key order, omitted keys and type checks are pinned too.
 * Tests share no state and can run in any order.
 */
#include "protocol/packets.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/status.h"
#include "test_support.h"

namespace tessaro::protocol {
namespace {

// Copies the parts, so callers may pass views of temporaries built in the argument list: those
// live until the end of the full expression that contains the call.
base::Bytes Cat(std::initializer_list<base::ByteView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

base::Bytes B(std::initializer_list<uint8_t> bytes) { return base::Bytes(bytes); }

std::string Str(base::ByteView b) { return base::AsString(b); }

// Sets only name and port, which keeps the JSON short. The name is four characters but twelve
// bytes in UTF-8, so a length field that counted characters would be caught.
Status SmallStatus() {
  Status s;
  s.Name = "客厅主机";
  s.Port = 49295;
  return s;
}

TEST(LinkFeedbackBody, ShortReportsLeaveLaterFieldsZero) {
  // Six big-endian 16-bit fields and one 32-bit field make 16 bytes. Every field has a different
  // value, so swapped fields would show in the hex string.
  LinkFeedback full{1, 2, 3, 4, 5, 6, 0x01020304};
  base::Bytes wire = EncodeLinkFeedback(full);
  EXPECT_EQ(base::HexEncode(wire), "00010002000300040005000601020304");
  EXPECT_EQ(DecodeLinkFeedback(wire), full);
  // RTT is the fifth field and ends at byte 10, the shortest accepted report. At 12 bytes the
  // sixth value, 6, is present in full, yet OWD must stay 0: the last six bytes count only when
  // all of them are there.
  for (size_t n : {10, 12, 15}) {
    auto fb = DecodeLinkFeedback(base::ByteView(wire).first(n));
    ASSERT_TRUE(fb) << n;
    EXPECT_EQ(fb->RTT, 5) << n;
    EXPECT_EQ(fb->OWD, 0) << n;
    EXPECT_EQ(fb->ReceiveKbps, 0u) << n;
  }
  // Extra bytes after the sixteenth are ignored, so a longer report still decodes to the same
  // value.
  base::Bytes longer = wire;
  longer.push_back(0xFF);
  EXPECT_EQ(DecodeLinkFeedback(longer), full);
  EXPECT_FALSE(DecodeLinkFeedback(base::ByteView(wire).first(9)));
}

TEST(HelloBody, ReadsNameAndOptionalCapabilityTrailer) {
  base::Bytes nonce = Seq(16, 0xA0);
  // 0x03E8 is the proposed size 1000 and 0x0005 the length of "alice". With the 16-byte nonce in
  // front, the name starts at byte 20.
  base::Bytes head = Cat({nonce, B({0x03, 0xE8, 0x00, 0x05}), base::AsBytes("alice")});
  // The trailer is 'V', '2' and a big-endian 16-bit value. A tail that is too short or has another
  // magic gives zero capabilities but does not fail the hello, and bytes after a complete trailer
  // are ignored.
  struct Case {
    const char* name;
    base::Bytes tail;
    uint16_t caps;
  } cases[] = {
      {"full trailer", B({'V', '2', 0x00, 0x0D}), 0x000D},
      {"trailer then extra bytes", B({'V', '2', 0x01, 0x02, 0xFF}), 0x0102},
      {"three trailing bytes", B({'V', '2', 0x00}), 0},
      {"wrong magic", B({'V', '3', 0x00, 0x0D}), 0},
      {"no trailer", {}, 0},
  };
  for (const auto& c : cases) {
    base::Bytes body = Cat({head, c.tail});
    auto h = DecodeHello(body);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(Str(h->ClientNonce), Str(nonce)) << c.name;
    EXPECT_EQ(h->ProposedSize, 1000) << c.name;
    EXPECT_EQ(h->Name, "alice") << c.name;
    EXPECT_EQ(h->Capabilities, c.caps) << c.name;
  }
  // Every truncation before the end of the name fails.
  for (size_t n = 0; n < head.size(); ++n) EXPECT_FALSE(DecodeHello(base::ByteView(head).first(n))) << n;

  base::Bytes encoded = EncodeHello(nonce, 1000, "alice", 0x000D);
  // Non-zero capabilities append the four trailer bytes; zero writes no trailer at all, so the
  // body ends with the name.
  EXPECT_EQ(encoded, Cat({head, cases[0].tail}));
  EXPECT_EQ(EncodeHello(nonce, 1000, "alice", 0), head);
}

TEST(HelloBody, AgreedSizeAndCapabilities) {
  // A proposal of 0 gives the 1200 default and anything above 1200 is cut to it. There is no lower
  // bound: 1 is agreed as 1.
  struct Case {
    uint16_t proposed, agreed;
  } cases[] = {{0, 1200}, {1, 1}, {1000, 1000}, {1200, 1200}, {1201, 1200}, {1500, 1200}, {65535, 1200}};
  for (const auto& c : cases) EXPECT_EQ(AgreedDatagramSize(c.proposed), c.agreed) << c.proposed;
  EXPECT_EQ(AgreeCapabilities(0xFFFF, RelayCapabilities), 0x7F);
  // 0x0D has bits 0, 2 and 3 set. The low-memory set lacks bit 3 (0x08), so 0x05 is left.
  EXPECT_EQ(AgreeCapabilities(0x000D, RelayCapabilitiesLowMemory), 0x05);
  EXPECT_EQ(AgreeCapabilities(0x0180, 0xFFFF), 0x80);  // only the low eight bits survive
}

TEST(HelloAckBody, TrailerOnlyForNonZeroCapabilities) {
  base::Bytes nonce = Seq(16, 0x10);
  std::string json = EncodeStatusJSON(SmallStatus());
  // Session ID (8 bytes), nonce (16), agreed size (0x04B0 is 1200) and JSON length (2) come first,
  // so the JSON starts at byte 28. The length is computed from the JSON here, as the text is not a
  // fixed size.
  base::Bytes head = Cat({B({1, 2, 3, 4, 5, 6, 7, 8}), nonce, B({0x04, 0xB0}),
                          B({static_cast<uint8_t>(json.size() >> 8), static_cast<uint8_t>(json.size())}),
                          base::AsBytes(json)});

  base::Bytes plain = EncodeHelloAckWithCaps(0x0102030405060708, nonce, 1200, SmallStatus(), 0);
  EXPECT_EQ(plain, head);
  base::Bytes withCaps = EncodeHelloAckWithCaps(0x0102030405060708, nonce, 1200, SmallStatus(), 0x0D);
  EXPECT_EQ(withCaps, Cat({head, B({'V', '2', 0x00, 0x0D})}));

  auto a = DecodeHelloAck(withCaps);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SessionID, 0x0102030405060708u);
  EXPECT_EQ(Str(a->ServerNonce), Str(nonce));
  EXPECT_EQ(a->AgreedSize, 1200);
  EXPECT_EQ(a->StatusJSON, json);
  EXPECT_EQ(a->Capabilities, 0x0D);
  // The JSON length must be covered by the input, so a cut anywhere in the header or the JSON
  // fails.
  for (size_t n = 0; n < head.size(); ++n) EXPECT_FALSE(DecodeHelloAck(base::ByteView(head).first(n))) << n;
}

TEST(ProbeAndPong, PongEchoesOnlyTheFirst24ProbeBytes) {
  // Token and nonce fill the first 24 bytes. The other 16 are there to show that they do not come
  // back in the pong.
  base::Bytes probe = Seq(40, 1);
  auto p = DecodeProbe(probe);
  ASSERT_TRUE(p);
  base::Bytes pong = EncodePong(p->Token, p->Nonce, SmallStatus());
  std::string json = EncodeStatusJSON(SmallStatus());
  ASSERT_EQ(pong.size(), 24 + 2 + json.size());
  EXPECT_EQ(base::Bytes(pong.begin(), pong.begin() + 24), base::Bytes(probe.begin(), probe.begin() + 24));
  // The JSON length sits big-endian right behind the echoed bytes, which puts the JSON itself at
  // byte 26.
  EXPECT_EQ(pong[24] * 256 + pong[25], static_cast<int>(json.size()));
  EXPECT_EQ(Str(base::ByteView(pong).subspan(26)), json);

  auto back = DecodePong(pong);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->StatusJSON, json);
  EXPECT_FALSE(DecodeProbe(base::ByteView(probe).first(23)));
  EXPECT_EQ(EncodeProbe(p->Token, p->Nonce), base::Bytes(probe.begin(), probe.begin() + 24));
  for (size_t n = 0; n < pong.size(); ++n) EXPECT_FALSE(DecodePong(base::ByteView(pong).first(n))) << n;
}

TEST(PunchBody, CarriesKnockIDAndStatusBuiltFromArguments) {
  HealthDigest d;
  d.Version = 2;
  // The empty external address disappears from the JSON, while the empty host list stays as an
  // array. In the digest only the version is set, so the expected text also shows which health
  // keys are written even at their defaults.
  base::Bytes punch =
      EncodePunch("k-1", "家", 49295, "192.168.1.5", {"2001:db8::1"}, "", {}, "3.2.0", 0x7F, d);
  std::string json =
      R"({"name":"家","port":49295,"lanIPv4":"192.168.1.5","globalIPv6s":["2001:db8::1"],"hosts":[],)"
      R"("relayVersion":"3.2.0","capabilities":127,"health":{"v":2,"v6Count":0,"nat":"","doubleNAT":false,)"
      R"("wanKind":"","upnpV4":false,"upnpV6":false,"tunActive":false,"knocksRecv":0,"knocksDroppedClock":0,)"
      R"("punchesSent":0,"ps5Count":0}})";
  // The explicit length 5 is needed because the literal begins with a zero byte; without it the
  // string would end there and be empty.
  EXPECT_EQ(Str(punch), std::string("\x00\x03k-1", 5) + std::string(1, char(json.size() >> 8)) +
                            std::string(1, char(json.size() & 0xFF)) + json);
  auto back = DecodePunch(punch);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->KnockID, "k-1");
  EXPECT_EQ(back->StatusJSON, json);
  for (size_t n = 0; n < punch.size(); ++n) EXPECT_FALSE(DecodePunch(base::ByteView(punch).first(n))) << n;
}

// A 16-bit length field can hold at most 65535, so the text must be cut to match it. If only the
// length were reduced, the body would carry bytes that no field accounts for.
TEST(LengthFields, TextsLongerThan65535BytesAreCut) {
  Status s = SmallStatus();
  s.Name = std::string(70000, 'x');
  base::Bytes pong = EncodePong(Seq(8), Seq(16), s);
  ASSERT_EQ(pong.size(), 26u + 65535);
  EXPECT_EQ(pong[24], 0xFF);
  EXPECT_EQ(pong[25], 0xFF);
  // The cut is made on the encoded JSON, not on the name, so what arrives here is a prefix that
  // ends inside the name and is not complete JSON.
  EXPECT_EQ(Str(base::ByteView(pong).subspan(26)), EncodeStatusJSON(s).substr(0, 65535));

  // The status follows the ID, so decoding succeeds only if the ID was cut to exactly the length
  // written in front of it.
  base::Bytes punch = EncodePunch(std::string(70000, 'k'), "n", 1, "", {}, "", {}, "", 0, std::nullopt);
  auto p = DecodePunch(punch);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->KnockID.size(), 65535u);
}

TEST(MediaNack, CountIsCappedAt48AndMustBeCovered) {
  // The first byte is the count, capped at 48 before the length check. A count of 200 therefore
  // needs 1 + 2 * 48 = 97 bytes: 97 gives 48 entries and 90 gives none, not the 44 that would fit.
  struct Case {
    const char* name;
    base::Bytes body;
    size_t want;  // 0 = ignored
  } cases[] = {
      {"count 200, 97 bytes", Cat({B({200}), Seq(96)}), 48},
      {"count 200, 90 bytes", Cat({B({200}), Seq(89)}), 0},
      {"count 3, exact", Cat({B({3}), Seq(6)}), 3},
      {"count 3, one short", Cat({B({3}), Seq(5)}), 0},
      {"count 0", B({0, 1, 2}), 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    // No value and an empty list both become 0 here, so the table does not tell them apart.
    auto seqs = DecodeMediaNack(c.body);
    EXPECT_EQ(seqs ? seqs->size() : 0, c.want) << c.name;
  }
  auto three = DecodeMediaNack(B({3, 0x00, 0x01, 0xFF, 0xFF, 0x12, 0x34}));
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<uint16_t>{1, 0xFFFF, 0x1234}));

  // Multiples of 1000 up to 59000 are distinct and fit in 16 bits. The encoder must keep the first
  // 48, ending with 47000, and drop the rest.
  std::vector<uint16_t> many(60);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(i * 1000);
  auto round = DecodeMediaNack(EncodeMediaNack(many));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, std::vector<uint16_t>(many.begin(), many.begin() + 48));
}

TEST(SmallBodies, MediaTunnelAndMTUProbeLayouts) {
  base::Bytes frame = B({0xAB, 0xCD, 0x02, 9, 8});
  auto m = DecodeMediaFrame(frame);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Seq, 0xABCD);
  EXPECT_EQ(m->Flags, 0x02);
  EXPECT_EQ(Str(m->Payload), "\x09\x08");
  // A bare three-byte header is a valid frame with an empty payload; two bytes are too few.
  EXPECT_TRUE(DecodeMediaFrame(B({0, 1, 0})));
  EXPECT_FALSE(DecodeMediaFrame(B({0, 1})));
  base::Bytes media;
  EncodeMediaFrameInto(media, 0xABCD, 0x02, B({9, 8}));
  EXPECT_EQ(media, frame);

  base::Bytes tunnel = EncodeTunnelData(0x0102, B({7, 7, 7}));
  EXPECT_EQ(tunnel, B({1, 2, 7, 7, 7}));
  auto t = DecodeTunnelData(tunnel);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TunnelID, 0x0102);
  EXPECT_EQ(t->Payload.size(), 3u);
  // The two-byte tunnel ID alone is enough, again with an empty payload.
  EXPECT_TRUE(DecodeTunnelData(B({1, 2})));
  EXPECT_FALSE(DecodeTunnelData(B({1})));

  // Four bytes of ID, then 0x05DC, which is 1500, then 1000 bytes of filler. The stated size is
  // simply carried and need not match the 1006 bytes present.
  base::Bytes probe = Cat({B({0xDE, 0xAD, 0xBE, 0xEF, 0x05, 0xDC}), base::Bytes(1000, 0x55)});
  auto mp = DecodeMTUProbe(probe);
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->ProbeID, 0xDEADBEEFu);
  EXPECT_EQ(mp->ProbeSize, 1500);
  // BodyLength is the filler count, 1000 here, so the reply is as long as the probe, but its
  // filler is zeros instead of a copy of 0x55.
  base::Bytes reply = EncodeMTUProbe(mp->ProbeID, mp->ProbeSize, mp->BodyLength);
  EXPECT_EQ(reply, Cat({B({0xDE, 0xAD, 0xBE, 0xEF, 0x05, 0xDC}), base::Bytes(1000, 0)}));
  EXPECT_FALSE(DecodeMTUProbe(base::ByteView(probe).first(5)));
  EXPECT_EQ(EncodeMTUProbe(1, 2, 0).size(), 6u);
}

TEST(PingReply, EchoesSixteenBytesOrTwelvePlusUptime) {
  base::Bytes ping20 = Seq(20, 1);
  // With the uptime capability, 12 echoed bytes are followed by the uptime as 32 big-endian bits:
  // 0x0102030405 keeps only 0x02030405, and -3 becomes 0. A ping below 12 bytes is echoed whole
  // without an uptime.
  struct Case {
    const char* name;
    base::Bytes ping;
    uint16_t caps;
    int64_t uptime;
    base::Bytes want;
  } cases[] = {
      {"uptime capability", ping20, CapPingUptime | CapXORFEC, 0x0102030405,
       Cat({Seq(12, 1), B({0x02, 0x03, 0x04, 0x05})})},
      {"no capability", ping20, CapXORFEC, 5, Seq(16, 1)},
      {"capability, ping of 11", Seq(11, 1), CapPingUptime, 5, Seq(11, 1)},
      {"capability, ping of 12", Seq(12, 1), CapPingUptime, 7, Cat({Seq(12, 1), B({0, 0, 0, 7})})},
      {"non-positive uptime", ping20, CapPingUptime, -3, Cat({Seq(12, 1), B({0, 0, 0, 0})})},
      {"empty ping", {}, CapPingUptime, 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodePingReply(c.ping, c.caps, c.uptime), c.want) << c.name;
  EXPECT_EQ(DecodePing(ping20).size(), 16u);
}

TEST(StatusJSON, EmptyListsAreArraysAndEmptyOptionalsAreLeftOut) {
  EXPECT_EQ(EncodeStatusJSON(SmallStatus()),
            R"({"name":"客厅主机","port":49295,"globalIPv6s":[],"hosts":[]})");
}

TEST(StatusJSON, FullRecordInKeyOrder) {
  Status s = SmallStatus();
  s.LANIPv4 = "192.168.1.20";
  s.GlobalIPv6s = {"2001:db8::20", "2001:db8::21"};
  s.ExternalIPv4 = "203.0.113.7";
  // The host stays a JSON object, and its keys must come out in the order they were parsed, not
  // sorted.
  s.Hosts = {base::Json::parse(R"({"hostID":"ABC","name":"PS5-123","ip":"192.168.1.30","kind":"ps5",)"
                               R"("state":"standby"})")};
  s.RelayVersion = "3.2.0";
  s.Capabilities = 0x7F;
  HealthDigest d;
  d.Version = 1;
  d.Platform = "linux";
  d.AppVersion = "3.2.0";
  d.UptimeSec = 3600;
  d.IPv6Count = 2;
  d.IPv6Prefix = "2001:db8::/64";
  d.NAT = "cone";
  d.DoubleNAT = true;
  d.WANKind = "public";
  d.UPnPV4 = true;
  d.UPnPV6 = false;
  d.LANSubnet = "192.168.1.0/24";
  d.RouterBrand = "Acme";
  d.RouterModel = "R1";
  // Set to false, this is still written as "fwOk":false. A digest that never sets it has no such
  // key, so unset and false are different states.
  d.FirewallOK = false;
  d.TUNActive = true;
  d.ClockDriftSec = -3;
  d.SignalingState = "ok";
  d.KnocksReceived = 4;
  d.KnocksDroppedClock = 1;
  d.PunchesSent = 12;
  d.PS5Count = 1;
  d.PS5States = {"standby"};
  // A quarter is exact in binary, so the number prints with two decimals and compares equal after
  // parsing.
  d.CapturedAt = 1734567890.25;
  s.Health = d;
  std::string want =
      R"({"name":"客厅主机","port":49295,"lanIPv4":"192.168.1.20","globalIPv6s":["2001:db8::20","2001:db8::21"],)"
      R"("externalIPv4":"203.0.113.7","hosts":[{"hostID":"ABC","name":"PS5-123","ip":"192.168.1.30","kind":"ps5",)"
      R"("state":"standby"}],"relayVersion":"3.2.0","capabilities":127,"health":{"v":1,"plat":"linux",)"
      R"("ver":"3.2.0","upSec":3600,"v6Count":2,"v6Prefix":"2001:db8::/64","nat":"cone","doubleNAT":true,)"
      R"("wanKind":"public","upnpV4":true,"upnpV6":false,"lanSubnet":"192.168.1.0/24","routerBrand":"Acme",)"
      R"("routerModel":"R1","fwOk":false,"tunActive":true,"clockDriftSec":-3,"sigState":"ok","knocksRecv":4,)"
      R"("knocksDroppedClock":1,"punchesSent":12,"ps5Count":1,"ps5States":["standby"],"capturedAt":1734567890.25}})";
  EXPECT_EQ(EncodeStatusJSON(s), want);

  auto back = ParseStatusJSON(want);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(StatusJSON, WholeSecondTimestampsHaveNoFraction) {
  HealthDigest d;
  d.CapturedAt = 1734567890;
  // The closing brace in the search text rules out a trailing ".0" and also requires this key to
  // be the last one.
  EXPECT_EQ(base::DumpJSON(HealthDigestToJSON(d)).find(R"("capturedAt":1734567890})") != std::string::npos,
            true);
}

TEST(StatusJSON, ReaderRefusesWrongTypesAndIgnoresUnknownKeys) {
  // The key "Name" still fills the name despite its capital letter, and a null host list is
  // accepted.
  auto ok = ParseStatusJSON(R"({"Name":"a","port":1,"extra":{"x":1},"hosts":null})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Name, "a");
  EXPECT_EQ(ok->Port, 1);
  // One bad value refuses the whole record, even when it is nested in a list or in the health
  // digest. The numbers must be in range and whole: 70000 does not fit a 16-bit port, and 1.5 is
  // no capability set.
  for (const char* bad :
       {R"({"port":70000})", R"({"port":-1})", R"({"name":5})", R"({"globalIPv6s":[1]})", R"({"hosts":[1]})",
        R"({"health":{"v":"x"}})", R"({"health":{"fwOk":1}})", "[]", "{", R"({"capabilities":1.5})"}) {
    EXPECT_FALSE(ParseStatusJSON(bad).has_value()) << bad;
  }
}

// Every decoder must give a value or nothing for any input; run under the
// sanitizers this catches reads past the end.
TEST(Decoders, AreTotalOverRandomAndTruncatedInput) {
  // The fixed seed makes each run use the same inputs, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    base::Bytes b(rng() % 80);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Purely random bytes would mostly fail the first length check. Small counts let the NACK
    // decoder get further, and the range reaches 49, just past its cap of 48.
    if (!b.empty() && rng() % 2) b[0] = static_cast<uint8_t>(rng() % 50);  // plausible counts
    // Byte 18 is the high byte of the hello's name length. With it at zero the length is at most
    // 255, so some names fit in the buffer.
    if (b.size() > 19 && rng() % 2) b[18] = 0;                             // short names
    if (b.size() > 1 && rng() % 3 == 0) b[1] = static_cast<uint8_t>(rng() % 8);
    (void)DecodeLinkFeedback(b);
    (void)DecodeProbe(b);
    (void)DecodePong(b);
    (void)DecodeHello(b);
    (void)DecodeHelloAck(b);
    (void)DecodePunch(b);
    (void)DecodeMediaFrame(b);
    (void)DecodeMediaNack(b);
    (void)DecodeTunnelData(b);
    (void)DecodeMTUProbe(b);
    (void)DecodePing(b);
    (void)ParseCapabilitiesTrailer(b);
    // The 20 bytes are nonce, proposed size and name length; a decoded name must lie wholly inside
    // the input behind them.
    if (auto h = DecodeHello(b)) {
      EXPECT_LE(20 + h->Name.size(), b.size());
    }
  }
}

}  // namespace
}  // namespace tessaro::protocol
