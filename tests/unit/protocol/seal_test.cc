/*
 * Pins the wire format and the refusal rules of sealed packets, from key derivation through
 * sealing and opening to duplicate filtering. Known-answer tests tie the AEAD and HKDF primitives
 * to published vectors. The packet tests share one fixture key and body, so the same inputs give
 * the same bytes and whole packets can be compared. They also check what is left in the caller's
 * buffers after success and failure. The window tests feed numbers in a fixed order, since each
 * verdict depends on those accepted before it.
 */
#include "protocol/seal.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "protocol/crypto.h"
#include "protocol/packets.h"
#include "test_support.h"

namespace tessaro::protocol {
namespace {

// Spaces and newlines are dropped first, so vectors may be laid out freely. Undecodable text
// records a failure and yields empty bytes, so the test goes on to its own comparison.
base::Bytes Hex(std::string_view h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  auto b = base::HexDecode(clean);
  EXPECT_TRUE(b.has_value()) << h;
  return b.value_or(base::Bytes{});
}

// The key is one byte repeated 32 times, so another fill value gives an AEAD that cannot open the
// fixture's packets.
AEADPtr MakeAEAD(uint8_t fill = 0x42) {
  auto a = AEAD::New(base::Bytes(32, fill));
  EXPECT_TRUE(a.has_value());
  return *a;
}

class SealTest : public ::testing::Test {
 protected:
  AEADPtr aead_ = MakeAEAD();
  base::Bytes body_ = Seq(100, 7);

  // An empty body argument stands for body_, so this helper cannot make a packet without a body;
  // tests that need one call SealWithAEADInto directly.
  base::Bytes sealed(uint8_t type = TypePing, base::ByteView body = {}, uint64_t sid = 0x1122334455667788,
                     uint64_t nonce = 0x0102030405060708) {
    base::Bytes out;
    EXPECT_TRUE(
        SealWithAEADInto(out, type, sid, nonce, body.empty() ? base::ByteView(body_) : body, aead_.get()));
    return out;
  }
};

// RFC 8439 section 2.8.2.
TEST(AEADKnownAnswer, MatchesRFC8439) {
  base::Bytes key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  base::Bytes nonce = Hex("070000004041424344454647");
  base::Bytes aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would "
      "be it.";
  base::Bytes want =
      Hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a"
          "71de0a9e06"
          "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a"
          "9de576d265"
          "86cec64b6116"
          "1ae10b594f09e26a7e902ecbd0600691");
  auto a = AEAD::New(key);
  ASSERT_TRUE(a.has_value());
  // Alternate directions a few times: pooled contexts must not leak state
  // from one call into the next.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ((*a)->Seal(nonce, aad, base::AsBytes(text)), want);
    auto opened = (*a)->Open(nonce, aad, want);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(base::AsString(*opened), text);
  }
  base::Bytes forged = want;
  // The last 16 bytes are the tag, so this flips one tag bit and leaves the ciphertext intact.
  forged.back() ^= 1;
  auto bad = (*a)->Open(nonce, aad, forged);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "chacha20poly1305: message authentication failed");
  // A forgery must not spoil the context it ran on.
  EXPECT_TRUE((*a)->Open(nonce, aad, want).has_value());
}

TEST(AEADKnownAnswer, RejectsKeysOtherThan32Bytes) {
  for (size_t n : {0, 16, 31, 33, 64}) {
    auto a = AEAD::New(base::Bytes(n, 1));
    ASSERT_FALSE(a.has_value()) << n;
    EXPECT_EQ(a.error().Message(), "chacha20poly1305: bad key length");
  }
}

// RFC 5869 appendix A, test cases 1 to 3.
TEST(HKDFKnownAnswer, MatchesRFC5869) {
  struct Case {
    base::Bytes ikm, salt, info, okm;
  } cases[] = {
      {base::Bytes(22, 0x0b), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"),
       Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
      {Seq(80, 0x00), Seq(80, 0x60), Seq(80, 0xb0),
       Hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09d"
           "a3275600c"
           "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87")},
      {base::Bytes(22, 0x0b),
       {},
       {},
       Hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
  };
  for (const auto& c : cases) {
    // The output size is what tells HKDFSHA256 how much to derive. The second vector asks for 82
    // bytes, which takes three 32-byte HMAC blocks; the other two ask for 42, which takes two.
    base::Bytes out(c.okm.size());
    ASSERT_TRUE(HKDFSHA256(c.ikm, c.salt, c.info, out));
    EXPECT_EQ(base::HexEncode(out), base::HexEncode(c.okm));
  }
}

// HKDF written out with HMAC, to pin the session key to its construction
// independently of the library path.
base::Bytes ReferenceSessionKey(base::ByteView psk, base::ByteView salt) {
  uint8_t prk[32], okm[32];
  unsigned len = 0;
  // Extract step: the salt is the HMAC key and the secret is the message, not the other way round.
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), psk.data(), psk.size(), prk, &len);
  // Expand step: the first block is HMAC(prk, info, 0x01). It already gives the 32 bytes needed,
  // so no second block is computed.
  base::Bytes t(SessionKeyInfo.begin(), SessionKeyInfo.end());
  t.push_back(1);
  HMAC(EVP_sha256(), prk, 32, t.data(), t.size(), okm, &len);
  return base::Bytes(okm, okm + 32);
}

TEST(SessionKey, IsHKDFOfSecretWithBothNonces) {
  base::Bytes psk = Seq(32, 0xA0), cn = Seq(16, 1), sn = Seq(16, 0x51);
  auto key = DeriveSessionKey(psk, cn, sn);
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 32u);
  // The salt is cn followed by sn, 32 bytes in all, which is why swapping the two must give
  // another key.
  base::Bytes salt = cn;
  salt.insert(salt.end(), sn.begin(), sn.end());
  EXPECT_EQ(*key, ReferenceSessionKey(psk, salt));
  // Either nonce changes the key; the order of the nonces matters.
  EXPECT_NE(*DeriveSessionKey(psk, sn, cn), *key);
  base::Bytes sn2 = sn;
  // One bit in the very last salt byte is enough to show that the second nonce is used to its end.
  sn2[15] ^= 1;
  EXPECT_NE(*DeriveSessionKey(psk, cn, sn2), *key);
  // The lengths are part of the format: the 4-byte prefix and the 8-byte counter together fill the
  // 12-byte AEAD nonce.
  EXPECT_EQ(SessionKeyInfo.size(), 12u);
  EXPECT_EQ(AEADNoncePrefix.size(), 4u);
}

TEST(SessionKey, EmptySecretIsAnError) {
  // HKDF itself would take an empty secret and return a key anyone could compute, so the refusal
  // has to come from DeriveSessionKey.
  auto key = DeriveSessionKey({}, Seq(16), Seq(16));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Message(), "empty psk");
}

TEST_F(SealTest, PacketIsHeaderCiphertextAndTagWithThePrefixedCounterAsNonce) {
  base::Bytes pkt = sealed(TypeMedia);
  // 34 is the 18-byte header plus the 16-byte tag; the ciphertext is as long as the body.
  ASSERT_EQ(pkt.size(), body_.size() + 34);
  // Version 01, type 20, then the session ID and the counter, 8 bytes each and big-endian.
  EXPECT_EQ(base::HexEncode(base::ByteView(pkt).first(18)), "012011223344556677880102030405060708");
  base::Bytes nonce = {'T', 'S', 'R', '1', 1, 2, 3, 4, 5, 6, 7, 8};
  // Opening by hand with the header as associated data proves that the header is authenticated
  // though it travels in the clear.
  auto plain = aead_->Open(nonce, base::ByteView(pkt).first(18), base::ByteView(pkt).subspan(18));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, body_);

  base::Bytes buf;
  auto opened = OpenWithAEAD(pkt, aead_.get(), buf);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Type, TypeMedia);
  EXPECT_EQ(opened->SessionID, 0x1122334455667788u);
  EXPECT_EQ(opened->Nonce, 0x0102030405060708u);
  EXPECT_EQ(base::Bytes(opened->Body.begin(), opened->Body.end()), body_);
}

TEST_F(SealTest, EmptyBodyGivesTheShortestPacket) {
  base::Bytes out;
  ASSERT_TRUE(SealWithAEADInto(out, TypeDisconnect, 9, 1, {}, aead_.get()));
  ASSERT_EQ(out.size(), 34u);
  base::Bytes buf;
  auto opened = OpenWithAEAD(out, aead_.get(), buf);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->Body.empty());
}

TEST_F(SealTest, WithoutAnAEADSealingFailsAndOpeningRefuses) {
  base::Bytes out, scratch;
  auto st = SealWithAEADInto(out, TypePing, 1, 1, body_, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "nil aead");
  auto sm = SealMediaWithAEADInto(out, scratch, 1, 1, 0, 0, body_, nullptr);
  ASSERT_FALSE(sm);
  EXPECT_EQ(sm.error().Message(), "nil aead");
  base::Bytes buf;
  EXPECT_FALSE(OpenWithAEAD(sealed(), nullptr, buf));
}

TEST(PacketHeader, AcceptsExactlyTheKnownTypes) {
  // The gaps matter as much as the members: 0x07, 0x12 and 0x26 each lie just past the end of a
  // run.
  std::set<int> valid = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x20,
                         0x21, 0x22, 0x23, 0x24, 0x25, 0x30, 0x31, 0x32, 0x33};
  // Zero session ID, counter and tag are enough here, because ParseHeader looks at the header
  // without authenticating anything.
  base::Bytes pkt(34, 0);
  pkt[0] = 1;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int t = 0; t < 256; ++t) {
    pkt[1] = static_cast<uint8_t>(t);
    EXPECT_EQ(IsValidPacketType(static_cast<uint8_t>(t)), valid.count(t) == 1) << t;
    EXPECT_EQ(ParseHeader(pkt).has_value(), valid.count(t) == 1) << t;
  }
}

TEST_F(SealTest, MalformedHeadersFailBeforeDecryption) {
  // A one-byte body seals to 35 bytes, so the 33-byte cut below is one byte short of the smallest
  // packet.
  base::Bytes good = sealed(TypePing, Seq(1));
  struct Case {
    const char* name;
    base::Bytes pkt;
  } cases[] = {
      {"33 bytes", base::Bytes(good.begin(), good.begin() + 33)},
      {"version 2", good},
      {"type 7", good},
      {"type 0x12", good},
      {"type 0x26", good},
  };
  cases[1].pkt[0] = 2;
  cases[2].pkt[1] = 7;
  cases[3].pkt[1] = 0x12;
  cases[4].pkt[1] = 0x26;
  for (auto& c : cases) {
    // ParseHeader has no key, so its refusal shows that the header alone is enough to reject. The
    // two openers would also fail on the tag, as the header is covered by it.
    EXPECT_FALSE(ParseHeader(c.pkt)) << c.name;
    base::Bytes buf;
    EXPECT_FALSE(OpenWithAEAD(c.pkt, aead_.get(), buf)) << c.name;
    EXPECT_FALSE(OpenWithAEADInPlace(c.pkt, aead_.get())) << c.name;
  }
}

TEST_F(SealTest, AnyChangedByteOrTruncationFailsToOpen) {
  const base::Bytes pkt = sealed();
  base::Bytes buf;
  // The buffer comes out of a successful opening, so the first failure below also has to clear
  // what that left behind.
  ASSERT_TRUE(OpenWithAEAD(pkt, aead_.get(), buf));
  for (size_t i = 0; i < pkt.size(); ++i) {
    for (uint8_t mask : {0x01, 0x80}) {
      base::Bytes bad = pkt;
      bad[i] ^= mask;
      // A flipped type may still name a valid type; the tag refuses it anyway.
      EXPECT_FALSE(OpenWithAEAD(bad, aead_.get(), buf)) << "byte " << i;
      EXPECT_TRUE(buf.empty());
    }
  }
  // Lengths below 34 fail on size alone; from 34 to 133 the last 16 bytes are no longer the real
  // tag.
  for (size_t n = 0; n < pkt.size(); ++n) {
    EXPECT_FALSE(OpenWithAEAD(base::ByteView(pkt).first(n), aead_.get(), buf)) << n;
  }
  base::Bytes longer = pkt;
  // An extra byte moves the place where the tag is read, so trailing data is refused and not
  // ignored.
  longer.push_back(0);
  EXPECT_FALSE(OpenWithAEAD(longer, aead_.get(), buf));
  EXPECT_FALSE(OpenWithAEAD(pkt, MakeAEAD(0x43).get(), buf));
}

TEST_F(SealTest, InPlaceOpeningWipesTheBodyOfAForgery) {
  base::Bytes pkt = sealed();
  // Opening in place turns the ciphertext into plaintext, so the copy is opened and pkt stays
  // sealed for the forgery below.
  base::Bytes good = pkt;
  auto opened = OpenWithAEADInPlace(good, aead_.get());
  ASSERT_TRUE(opened);
  // The returned body is a view into the packet just past the header, valid only as long as the
  // packet's storage.
  EXPECT_EQ(opened->Body.data(), good.data() + 18);
  EXPECT_EQ(base::Bytes(opened->Body.begin(), opened->Body.end()), body_);

  pkt[pkt.size() - 1] ^= 1;
  EXPECT_FALSE(OpenWithAEADInPlace(pkt, aead_.get()));
  // The 100 bytes between header and tag must be zero, so a caller that ignores the failure finds
  // no unauthenticated plaintext there.
  EXPECT_EQ(base::Bytes(pkt.begin() + 18, pkt.end() - 16), base::Bytes(body_.size(), 0));
}

TEST_F(SealTest, DestinationIsReusedWhenLargeEnoughAndSizedExactlyOtherwise) {
  base::Bytes dst;
  ASSERT_TRUE(SealWithAEADInto(dst, TypePing, 1, 1, body_, aead_.get()));
  EXPECT_EQ(dst.capacity(), body_.size() + 34);

  base::Bytes big;
  big.reserve(2000);
  // An unchanged data pointer shows that no reallocation took place. From the second round on, the
  // buffer still holds the previous packet, which must be replaced and not appended to.
  const uint8_t* storage = big.data();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SealWithAEADInto(big, TypePing, 1, 10 + i, body_, aead_.get()));
    EXPECT_EQ(big.data(), storage);
    EXPECT_EQ(big.size(), body_.size() + 34);
  }
  base::Bytes buf;
  buf.reserve(2000);
  const uint8_t* bodyStorage = buf.data();
  ASSERT_TRUE(OpenWithAEAD(big, aead_.get(), buf));
  EXPECT_EQ(buf.data(), bodyStorage);
}

TEST_F(SealTest, BodyInsideTheDestinationIsSealedCorrectly) {
  // Built in place behind a reserved header.
  base::Bytes dst(18 + body_.size());
  std::memcpy(dst.data() + 18, body_.data(), body_.size());
  ASSERT_TRUE(SealWithAEADInto(dst, TypePing, 0x1122334455667788, 0x0102030405060708,
                               base::ByteView(dst.data() + 18, body_.size()), aead_.get()));
  EXPECT_EQ(dst, sealed());

  // Any other overlap: the body at the front of the destination.
  base::Bytes front(body_.size() + 40);
  std::memcpy(front.data(), body_.data(), body_.size());
  ASSERT_TRUE(SealWithAEADInto(front, TypePing, 0x1122334455667788, 0x0102030405060708,
                               base::ByteView(front.data(), body_.size()), aead_.get()));
  EXPECT_EQ(front, sealed());
}

TEST_F(SealTest, MediaBodyIsSequenceFlagsPayloadInAReusedScratch) {
  base::Bytes payload = Seq(1200, 3), dst, scratch;
  ASSERT_TRUE(SealMediaWithAEADInto(dst, scratch, 77, 5, 0xABCD, MediaFlagRetransmit, payload, aead_.get()));
  // The 3 extra bytes are the 16-bit sequence and the flags byte, giving 1203 for this payload.
  EXPECT_EQ(scratch.capacity(), payload.size() + 3);
  const uint8_t* scratchStorage = scratch.data();
  base::Bytes buf;
  auto opened = OpenWithAEAD(dst, aead_.get(), buf);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Type, TypeMedia);
  auto frame = DecodeMediaFrame(opened->Body);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Seq, 0xABCD);
  EXPECT_EQ(frame->Flags, MediaFlagRetransmit);
  EXPECT_EQ(base::Bytes(frame->Payload.begin(), frame->Payload.end()), payload);

  ASSERT_TRUE(
      SealMediaWithAEADInto(dst, scratch, 77, 6, 1, 0, base::ByteView(payload).first(10), aead_.get()));
  EXPECT_EQ(scratch.data(), scratchStorage);
  // The shorter frame must not carry leftovers of the longer one: 10 payload bytes, 3 of frame
  // header and 34 of packet overhead make 47.
  EXPECT_EQ(dst.size(), 10u + 3 + 34);
}

TEST_F(SealTest, OneAEADSealsAndOpensFromManyThreads) {
  constexpr int threads = 24, rounds = 300;  // more threads than pooled contexts
  std::vector<std::thread> workers;
  // Each worker writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<int> failures(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Buffers belong to the thread and only the AEAD is shared. Length and content differ by
      // thread, so a mix-up between contexts shows as a wrong body.
      base::Bytes dst, buf, body = Seq(200 + t, static_cast<uint8_t>(t));
      for (int i = 0; i < rounds; ++i) {
        // The thread index fills the upper half, so no nonce repeats under the shared key: thread
        // 2, round 5 gives 0x0000000200000005.
        uint64_t nonce = (uint64_t(t) << 32) | uint64_t(i);
        if (!SealWithAEADInto(dst, TypeTunnelData, t, nonce, body, aead_.get())) ++failures[t];
        auto opened = OpenWithAEAD(dst, aead_.get(), buf);
        if (!opened || opened->Nonce != nonce ||
            base::Bytes(opened->Body.begin(), opened->Body.end()) != body) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

TEST(NonceCounters, RelayAndPhoneSidesNeverShareTheTopBit) {
  for (int i = 0; i < 2000; ++i) {
    uint64_t relay = RandomNonceCounter(true), phone = RandomNonceCounter(false);
    EXPECT_NE(relay & RelayNonceBit, 0u);
    // The bits below the top one must not all be zero either, because the replay window refuses
    // sequence 0.
    EXPECT_NE(relay & ~RelayNonceBit, 0u);
    EXPECT_EQ(phone & RelayNonceBit, 0u);
    EXPECT_NE(phone, 0u);
    EXPECT_NE(RandomNonZeroUint64(), 0u);
  }
  // The top bit plus sequence 1, the lowest one that a replay window accepts from the relay side.
  EXPECT_EQ(FirstSessionServerNonce, (uint64_t{1} << 63) + 1);
}

TEST(ReplayWindowTest, AcceptsFreshAndRefusesReplaysAndStragglers) {
  struct Step {
    uint64_t seq;
    bool want;
  };
  // The window spans 256 numbers, the newest included. After 1000 the oldest usable one is 745,
  // and 744 is too old. After a jump from 10 to 310 the oldest is 55. In the last two rows 1 is
  // refused for different reasons: at distance 255 it is remembered, at 256 it has left the
  // window.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"out of order with a replay", {{5, true}, {3, true}, {4, true}, {3, false}}},
      {"window edge", {{1000, true}, {744, false}, {745, true}, {745, false}, {1000, false}}},
      {"jump clears the window", {{10, true}, {310, true}, {10, false}, {55, true}, {54, false}, {56, true}}},
      {"zero is never valid", {{0, false}, {1, true}, {0, false}}},
      {"crossing a word boundary",
       {{1, true}, {65, true}, {1, false}, {2, true}, {129, true}, {2, false}, {3, true}}},
      {"shift by exactly 255 keeps the oldest", {{1, true}, {256, true}, {1, false}, {2, true}}},
      {"shift by exactly 256 drops it", {{1, true}, {257, true}, {1, false}, {2, true}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(w.Accept(c.steps[i].seq, false), c.steps[i].want) << c.name << " step " << i;
    }
  }
}

TEST(ReplayWindowTest, TopBitMustMatchTheSender) {
  ReplayWindow phone;
  EXPECT_FALSE(phone.Accept(RelayNonceBit | 5, false));
  // Accepted although the same sequence was just refused with the top bit set, so a refused number
  // leaves no mark in the window.
  EXPECT_TRUE(phone.Accept(5, false));
  EXPECT_FALSE(phone.Accept(RelayNonceBit | 6, false));
  ReplayWindow relay;
  EXPECT_FALSE(relay.Accept(5, true));
  EXPECT_FALSE(relay.Accept(RelayNonceBit, true));  // sequence 0
  EXPECT_TRUE(relay.Accept(RelayNonceBit | 5, true));
  EXPECT_FALSE(relay.Accept(RelayNonceBit | 5, true));
  // The largest relay number, sequence 2^63 - 1, must count as a plain step forward without
  // overflow.
  EXPECT_TRUE(relay.Accept(~uint64_t{0}, true));
}

TEST(ReplayWindowTest, EveryPositionOfTheWindowIsRememberedOnce) {
  ReplayWindow w;
  ASSERT_TRUE(w.Accept(10000, false));
  // 9745 to 9999 are 255 late arrivals; with 10000 they fill all 256 positions, and the next loop
  // finds every one taken.
  for (uint64_t s = 10000 - 255; s < 10000; ++s) EXPECT_TRUE(w.Accept(s, false)) << s;
  for (uint64_t s = 10000 - 255; s <= 10000; ++s) EXPECT_FALSE(w.Accept(s, false)) << s;
  EXPECT_FALSE(w.Accept(10000 - 256, false));
}

TEST(UplinkDedup, WrapsAroundAndRefusesDuplicates) {
  struct Step {
    uint16_t seq;
    bool want;
  };
  // Distances are taken modulo 65536, so 65535 to 0 is one step ahead. Up to 32767 ahead counts as
  // forward, while exactly 32768 (40000 to 7232) counts as behind and too old. Unlike in the
  // replay window, 0 is an ordinary number here.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"wrap is a step forward", {{65535, true}, {0, true}, {65535, false}, {0, false}, {1, true}}},
      {"half the space behind is too old", {{40000, true}, {static_cast<uint16_t>(40000 - 32768), false}}},
      {"255 behind still counts", {{1000, true}, {745, true}, {745, false}, {744, false}}},
      {"big forward jump clears", {{100, true}, {700, true}, {100, false}, {699, true}}},
      {"32767 ahead is forward", {{0, true}, {32767, true}, {0, false}}},
  };
  for (const auto& c : cases) {
    UplinkDedupWindow w;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(w.Accept(c.steps[i].seq), c.steps[i].want) << c.name << " step " << i;
    }
  }
}

TEST(UplinkDedup, ResetForgetsEverything) {
  UplinkDedupWindow w;
  ASSERT_TRUE(w.Accept(5));
  ASSERT_FALSE(w.Accept(5));
  w.Reset();
  EXPECT_TRUE(w.Accept(5));
  // The refusal shows that Reset leaves a working window, not one that lets everything through.
  EXPECT_FALSE(w.Accept(5));
}

}  // namespace
}  // namespace tessaro::protocol
