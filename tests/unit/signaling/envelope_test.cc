/*
 * Seals JSON messages under a key derived from a shared secret, opens them again, and checks the
 * topic names and times that go with them. A struct passes through ToJSON and encryption to a
 * binary envelope or its base64url text; opening runs the same way back and ends in FromJSON, so a
 * failure can come from the text, the length, the authentication tag or the JSON shape. The cases
 * share only constant secrets and a sample knock built anew on each call, so they can run in any
 * order.
 */
#include "signaling/envelope.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"

namespace tessaro::signaling {
namespace {

const base::Bytes kSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// As long as kSecret, so a differing result can only come from the bytes, not from the length.
const base::Bytes kOtherSecret(32, 0x5a);

KnockPayload sampleKnock() {
  KnockPayload k;
  k.KnockID = "2b1f6c0e-5a7d-4f3e-9c21-8d4e0f1a2b3c";
  // A quarter second is exact in binary, so the value survives the trip through JSON text and can
  // be compared with ==.
  k.CreatedAt = 1797652484.25;
  k.ClientEndpoints = {{"2001:db8::7", 50123, "ipv6"}, {"198.51.100.7", 40001, "externalIPv4"}};
  k.Mode = "probe";
  return k;
}

TEST(SignalKey, IsHKDFOfTheSecretAndRefusesAnEmptySecret) {
  auto a = DeriveSignalKey(kSecret);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 32u);
  // Deriving twice must give the same key, since an envelope carries no key and the opener has to
  // arrive at it from the secret alone.
  EXPECT_EQ(*a, *DeriveSignalKey(kSecret));
  EXPECT_NE(*a, *DeriveSignalKey(kOtherSecret));
  auto empty = DeriveSignalKey({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty relay secret");
}

TEST(ChannelTopic, PurposesAndSecretsGiveDistinctWellFormedTopics) {
  auto host = ChannelTopic("relay-1", kSecret, kPurposeHost);
  auto knock = ChannelTopic("relay-1", kSecret, kPurposeKnock);
  auto other = ChannelTopic("relay-1", kOtherSecret, kPurposeHost);
  ASSERT_TRUE(host && knock && other);
  for (const auto& t : {*host, *knock, *other}) {
    // Four characters of prefix and 32 lower-case hex digits, which stand for 16 bytes.
    EXPECT_EQ(t.size(), 36u);
    EXPECT_TRUE(base::HasPrefix(t, "tx1-"));
    for (char c : t.substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
  }
  EXPECT_NE(*host, *knock);
  EXPECT_NE(*host, *other);
  EXPECT_EQ(*host, *ChannelTopic("relay-1", kSecret, kPurposeHost));
  // The ID goes into the digest as given: blanks around it change the topic.
  EXPECT_NE(*host, *ChannelTopic(" relay-1", kSecret, kPurposeHost));
}

// An ID of nothing but white space counts as empty, although blanks around a real ID are kept and
// change the topic.
TEST(ChannelTopic, RefusesBlankIDsAndEmptySecrets) {
  for (std::string id : {"", "   ", "\t\n"}) {
    auto t = ChannelTopic(id, kSecret, kPurposeKnock);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "empty relayID");
  }
  auto t = ChannelTopic("relay-1", {}, kPurposeKnock);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "empty relay secret");
}

TEST(Envelope, FreshNonceEachTimeAndBothOpenToTheSameKnock) {
  auto a = SealEnvelopeBase64URL(sampleKnock(), kSecret);
  auto b = SealEnvelopeBase64URL(sampleKnock(), kSecret);
  ASSERT_TRUE(a && b);
  // Equal input and an equal secret must still give different text: a nonce used twice under one
  // key would break the cipher's protection.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find('='), std::string::npos);
  for (const auto& text : {*a, *b}) {
    auto k = OpenEnvelopeBase64URL<KnockPayload>(text, kSecret);
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(*k, sampleKnock());
  }
  auto bin = SealEnvelope(sampleKnock(), kSecret);
  ASSERT_TRUE(bin);
  // The cipher adds no padding, so the size is that of the JSON text plus a fixed 28 bytes: a
  // 12-byte nonce and a 16-byte tag.
  EXPECT_EQ(bin->size(), base::DumpJSON(ToJSON(sampleKnock())).size() + kEnvelopeOverhead);
  auto k = OpenEnvelope<KnockPayload>(*bin, kSecret);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, sampleKnock());
}

TEST(Envelope, TextFormIgnoresBlanksAndTrailingPadding) {
  auto text = *SealEnvelopeBase64URL(sampleKnock(), kSecret);
  for (const auto& variant : {text + "==", "  " + text + "=\n", "\t" + text}) {
    auto k = OpenEnvelopeBase64URL<KnockPayload>(variant, kSecret);
    ASSERT_TRUE(k) << base::Quote(variant);
    EXPECT_EQ(*k, sampleKnock());
  }
  // Nothing is left once blanks and padding are stripped, and that has its own message, apart from
  // the one for a ciphertext that is too short.
  for (std::string blank : {"", "   ", "\n\t ", "==", " = "}) {
    auto k = OpenEnvelopeBase64URL<KnockPayload>(blank, kSecret);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Message(), "empty envelope") << base::Quote(blank);
  }
}

TEST(Envelope, EveryFlippedBitAndAForeignSecretFailToOpen) {
  auto bin = *SealEnvelope(sampleKnock(), kSecret);
  // Walks through nonce, ciphertext and tag alike. A changed nonce fails too, because the key that
  // checks the tag depends on it.
  for (size_t i = 0; i < bin.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      // Each round damages a new copy, so exactly one bit differs and the intact envelope is still
      // there for the foreign secret below.
      auto damaged = bin;
      damaged[i] ^= uint8_t(1 << bit);
      EXPECT_FALSE(OpenEnvelope<KnockPayload>(damaged, kSecret)) << "byte " << i << " bit " << bit;
    }
  }
  auto foreign = OpenEnvelope<KnockPayload>(bin, kOtherSecret);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "chacha20poly1305: message authentication failed");
}

TEST(Envelope, ShortBadAndNonJSONBodiesGiveErrors) {
  auto bin = *SealEnvelope(sampleKnock(), kSecret);
  // One byte less than nonce and tag need together, so the length check answers before any
  // decryption.
  base::Bytes short27(bin.begin(), bin.begin() + 27);
  auto s = OpenEnvelope<KnockPayload>(short27, kSecret);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "ciphertext too short");
  // 28 bytes: an empty body that fails its tag, not a length error.
  base::Bytes exact28(bin.begin(), bin.begin() + 28);
  auto e = OpenEnvelope<KnockPayload>(exact28, kSecret);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Message(), "ciphertext too short");

  // The first text has a character outside the alphabet; the second is a single character, whose 6
  // bits can't fill a byte.
  EXPECT_FALSE(OpenEnvelopeBase64URL<KnockPayload>("not*base64url", kSecret));
  EXPECT_FALSE(OpenEnvelopeBase64URL<KnockPayload>("A", kSecret));

  struct Case {
    const char* name;
    base::Json body;
  };
  // These bodies are sealed with the right secret, so they decrypt properly and only the decoding
  // into a KnockPayload can refuse them. Port 70000 is a number but lies above 65535.
  for (const auto& c : {Case{"array", base::Json::array({1, 2})}, Case{"number", base::Json(5)},
                        Case{"wrong type", base::Json{{"knockID", 7}}},
                        Case{"endpoints not a list", base::Json{{"clientEndpoints", "x"}}},
                        Case{"bad endpoint port", base::Json{{"clientEndpoints", {{{"port", 70000}}}}}}}) {
    auto sealed = *SealEnvelopeJSONBase64URL(c.body, kSecret);
    EXPECT_FALSE(OpenEnvelopeBase64URL<KnockPayload>(sealed, kSecret)) << c.name;
  }
}

// Only the keys ignore case; the value "Refresh" keeps its capital. Unknown keys such as "extra"
// are skipped.
TEST(KnockPayload, DecodesKeysInAnyCaseAndTurnsNullIntoEmpty) {
  auto j = base::ParseJSON(
      R"({"KNOCKID":"k1","createdat":12.5,"clientEndpoints":null,"Mode":"Refresh","extra":[1,2]})");
  ASSERT_TRUE(j);
  KnockPayload k;
  ASSERT_TRUE(FromJSON(*j, k));
  EXPECT_EQ(k.KnockID, "k1");
  EXPECT_EQ(k.CreatedAt, 12.5);
  EXPECT_TRUE(k.ClientEndpoints.empty());
  EXPECT_EQ(k.Mode, "Refresh");
  // An empty knock still writes all four keys, the list as [] rather than null. Comparing the text
  // also fixes the key order.
  EXPECT_EQ(base::DumpJSON(ToJSON(KnockPayload{})),
            R"({"knockID":"","createdAt":0.0,"clientEndpoints":[],"mode":""})");
}

TEST(HostAdvertisement, KeysInOrderAndOptionalOnesLeftOut) {
  HostAdvertisement bare;
  bare.RelayID = "relay-1";
  bare.UpdatedAt = 100.5;
  EXPECT_EQ(base::DumpJSON(ToJSON(bare)), R"({"relayID":"relay-1","updatedAt":100.5,"endpoints":[]})");

  HostAdvertisement full = bare;
  full.Endpoints = {{"192.168.1.20", 49295, "lanIPv4"}};
  full.ReplyToKnockID = "k1";
  protocol::HealthDigest d;
  d.Version = 1;
  d.Platform = "linux";
  full.Health = d;
  std::string text = base::DumpJSON(ToJSON(full));
  // Only the text up to the opening of "health" is pinned, so the digest's own keys can change
  // without touching this test; the round trip below compares its content.
  EXPECT_TRUE(base::HasPrefix(
      text,
      R"({"relayID":"relay-1","updatedAt":100.5,"endpoints":[{"host":"192.168.1.20","port":49295,"kind":"lanIPv4"}],"replyToKnockID":"k1","health":{)"))
      << text;
  auto sealed = *SealEnvelopeBase64URL(full, kSecret);
  auto back = OpenEnvelopeBase64URL<HostAdvertisement>(sealed, kSecret);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, full);
}

TEST(Times, UnixSecondsConvertWithTheirFraction) {
  using namespace std::chrono;
  struct Case {
    double in;
    std::optional<int64_t> nanos;
  };
  // Zero and negative seconds mean that no time was given. The nanoseconds for 1797652484.25 need
  // more than the 53 bits of a double, where neighbours at that size are 256 apart, so multiplying
  // the whole value by 1e9 would miss by 128; whole seconds and fraction have to be converted
  // apart.
  for (const auto& c : {Case{0, std::nullopt}, Case{-5.5, std::nullopt},
                        Case{1797652484.25, 1797652484'000000000 + 250'000'000}, Case{1.5, 1'500'000'000},
                        Case{0.000000001, 1}}) {
    KnockPayload k;
    k.CreatedAt = c.in;
    auto t = CreatedAtTime(k);
    if (!c.nanos) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    int64_t got = duration_cast<nanoseconds>(t->time_since_epoch()).count();
    EXPECT_EQ(got, *c.nanos) << c.in;
  }
  KnockPayload k;
  k.CreatedAt = 1797652484.25;
  auto t = *CreatedAtTime(k);
  EXPECT_EQ(duration_cast<seconds>(t.time_since_epoch()).count(), 1797652484);
  // Absurd times are held at the far end instead of overflowing.
  for (double far : {1e300, std::numeric_limits<double>::infinity()}) {
    k.CreatedAt = far;
    ASSERT_TRUE(CreatedAtTime(k));
    EXPECT_GT(*CreatedAtTime(k), base::WallNow());
  }
  // NaN compares false with every number, so a test for zero or less doesn't catch it by itself;
  // it must still give no time.
  k.CreatedAt = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(CreatedAtTime(k));
  double now = UnixSecondsNow();
  // The clock is read twice, one read after the other, so the tolerance leaves room for a second
  // ticking over in between.
  EXPECT_NEAR(now, double(base::UnixSeconds()), 2.0);
}

}  // namespace
}  // namespace tessaro::signaling
