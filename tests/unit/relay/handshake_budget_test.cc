// Which handshake packets the relay answers: fresh ones and a phone's own
// resends from limits per address and in total, copies of a datagram from
// the few answers its nonce earns in all, however many sources send them;
// the table of seen nonces bounded, keeping the nonces still in use.
#include "relay/dataplane/handshake_budget.h"

#include <gtest/gtest.h>

#include "protocol/packets.h"

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;

const base::MonoTime budgetEpoch = base::MonoTime{} + 1000s;

std::array<uint8_t, 16> nonceNo(uint32_t n) {
  std::array<uint8_t, 16> a{};
  for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  a[15] = 0xA5;
  return a;
}

SourceKey sourceNo(uint32_t host, uint16_t port = 0) {
  SourceKey k;
  k.family = 2;
  for (int i = 0; i < 4; ++i) k.addr[i] = static_cast<uint8_t>(host >> (24 - 8 * i));
  k.port = port;
  return k;
}

TEST(SeenHandshakesTest, TellsFreshResentAndCopiesAndSharesTheCopiesAnswers) {
  SeenHandshakes seen(64);
  auto n = nonceNo(1);
  auto probe = protocol::TypeProbe, hello = protocol::TypeHello;
  struct Step {
    uint8_t kind;
    std::array<uint8_t, 16> nonce;
    uint64_t counter;
    handshakeSighting sighting;
    bool answer;
  } steps[] = {
      {hello, n, 100, handshakeSighting::fresh, true},
      {hello, n, 100, handshakeSighting::copy, true},
      {hello, n, 101, handshakeSighting::resent, true},
      {hello, n, 101, handshakeSighting::copy, true},
      // Every copy of either sealing draws on the nonce's answers.
      {hello, n, 100, handshakeSighting::copy, false},
      {hello, n, 101, handshakeSighting::copy, false},
      {hello, n, 102, handshakeSighting::resent, true},
      // A probe whose nonce happens to equal a hello's is a packet of its own.
      {probe, n, 100, handshakeSighting::fresh, true},
      {probe, nonceNo(2), 100, handshakeSighting::fresh, true},
  };
  int i = 0;
  for (const auto& s : steps) {
    auto got = seen.Note(s.kind, s.nonce, s.counter, budgetEpoch);
    EXPECT_EQ(got.sighting, s.sighting) << "step " << i;
    EXPECT_EQ(got.answer, s.answer) << "step " << i;
    ++i;
  }
  // A nonce of the wrong size is never kept.
  base::Bytes shortNonce(8, 1);
  EXPECT_EQ(seen.Note(hello, shortNonce, 5, budgetEpoch).sighting, handshakeSighting::fresh);
  EXPECT_EQ(seen.Note(hello, shortNonce, 5, budgetEpoch).sighting, handshakeSighting::fresh);
  EXPECT_EQ(seen.Size(), 3u);
}

TEST(SeenHandshakesTest, ForgetsOnlyNoncesNotSeenForManyNewOnes) {
  SeenHandshakes seen(100);
  auto kept = nonceNo(0xFFFF), dropped = nonceNo(0xFFFE);
  seen.Note(protocol::TypeHello, kept, 1, budgetEpoch);
  seen.Note(protocol::TypeHello, dropped, 1, budgetEpoch);
  for (uint32_t i = 0; i < 1000; ++i) {
    seen.Note(protocol::TypeHello, nonceNo(i), 7, budgetEpoch);
    // Replayed now and then, as a flood of its copies would.
    if (i % 40 == 0) {
      EXPECT_EQ(seen.Note(protocol::TypeHello, kept, 1, budgetEpoch).sighting, handshakeSighting::copy);
    }
    EXPECT_LE(seen.Size(), 100u);
  }
  EXPECT_EQ(seen.Note(protocol::TypeHello, kept, 1, budgetEpoch).sighting, handshakeSighting::copy);
  EXPECT_EQ(seen.Note(protocol::TypeHello, dropped, 1, budgetEpoch).sighting, handshakeSighting::fresh);
}

TEST(SeenHandshakesTest, ResendsBeyondTheRememberedCountersStayResends) {
  SeenHandshakes seen(16);
  auto n = nonceNo(9);
  EXPECT_EQ(seen.Note(protocol::TypeHello, n, 1, budgetEpoch).sighting, handshakeSighting::fresh);
  for (uint64_t c = 2; c < 40; ++c)
    EXPECT_EQ(seen.Note(protocol::TypeHello, n, c, budgetEpoch).sighting, handshakeSighting::resent);
  // The last counters are remembered, the earliest given up.
  EXPECT_EQ(seen.Note(protocol::TypeHello, n, 39, budgetEpoch).sighting, handshakeSighting::copy);
  EXPECT_EQ(seen.Note(protocol::TypeHello, n, 2, budgetEpoch).sighting, handshakeSighting::resent);
}

// A captured probe and a captured hello sent again at 5,000 a second for ten
// seconds, from 10,000 spoofed addresses and from the phone's own address,
// while ten new phones connect and the live phone says hello again: the new
// phones and the live phone are all answered, the copies a few times in all.
TEST(HandshakeBudgetTest, CopiesFromAnySourceNeverTouchWhatPhonesGet) {
  HandshakeBudget budget;
  const SourceKey phoneAddr = sourceNo(0x0A000001, 40000);
  auto capturedHello = nonceNo(1), capturedProbe = nonceNo(2), liveHello = nonceNo(3);
  ASSERT_TRUE(budget.Hello(capturedHello, 11, phoneAddr, budgetEpoch).answer);
  ASSERT_TRUE(budget.Probe(capturedProbe, 12, phoneAddr, budgetEpoch).answer);
  ASSERT_TRUE(budget.Hello(liveHello, 13, phoneAddr, budgetEpoch).answer);

  int copiesAnswered = 0, phonesAnswered = 0, liveAnswered = 0;
  uint64_t counter = 1000;
  for (int i = 0; i < 50000; ++i) {
    base::MonoTime now = budgetEpoch + std::chrono::microseconds(200 * i);
    SourceKey from = i % 2 ? phoneAddr : sourceNo(0x0B000000 + static_cast<uint32_t>(i % 10000), 5000);
    copiesAnswered += budget.Hello(capturedHello, 11, from, now).answer ? 1 : 0;
    copiesAnswered += budget.Probe(capturedProbe, 12, from, now).answer ? 1 : 0;
    copiesAnswered += budget.Hello(liveHello, 13, from, now).answer ? 1 : 0;
    if (i % 5000 == 0) {
      SourceKey newPhone = sourceNo(0x0C000000 + static_cast<uint32_t>(i), 6000);
      auto nonce = nonceNo(100 + static_cast<uint32_t>(i));
      phonesAnswered += budget.Probe(nonce, ++counter, newPhone, now).answer ? 1 : 0;
      phonesAnswered += budget.Hello(nonce, ++counter, newPhone, now).answer ? 1 : 0;
      auto again = budget.Hello(liveHello, ++counter, phoneAddr, now);
      EXPECT_EQ(again.sighting, handshakeSighting::resent);
      liveAnswered += again.answer ? 1 : 0;
    }
  }
  EXPECT_EQ(phonesAnswered, 20);
  EXPECT_EQ(liveAnswered, 10);
  // The live hello's first sealing, pushed out of its nonce's counters by
  // the phone's own resends, passes once more for a resend and is then
  // known again.
  EXPECT_LE(copiesAnswered, 3 * SeenHandshakes::kCopyAnswers + 1);
}

// A replayer holding more sealings of one hello than the table remembers
// gets that nonce's resend rate and no more, and new phones their answers.
TEST(HandshakeBudgetTest, ManySealingsOfOneHelloEarnOnlyItsResendRate) {
  HandshakeBudget budget;
  auto captured = nonceNo(1);
  const int sealings = 40;
  int answered = 0, phonesAnswered = 0;
  for (int i = 0; i < 50000; ++i) {
    base::MonoTime now = budgetEpoch + std::chrono::microseconds(200 * i);
    SourceKey from = sourceNo(0x0B000000 + static_cast<uint32_t>(i % 10000));
    answered += budget.Hello(captured, static_cast<uint64_t>(i % sealings) + 1, from, now).answer ? 1 : 0;
    if (i % 5000 == 0) {
      auto nonce = nonceNo(100 + static_cast<uint32_t>(i));
      phonesAnswered += budget.Hello(nonce, 7, sourceNo(0x0C000000 + static_cast<uint32_t>(i)), now).answer;
    }
  }
  const auto rate = SeenHandshakes::kResendsPerNonce;
  EXPECT_LE(answered, 1 + SeenHandshakes::kCopyAnswers + rate.burst + rate.perSecond * 10 + 1);
  EXPECT_EQ(phonesAnswered, 10);
}

// What phones do must never meet the limits: five phones behind one address,
// each probing every 100 ms and resending one hello every 250 ms for a minute.
TEST(HandshakeBudgetTest, PhonesBehindOneAddressAreNeverLimited) {
  HandshakeBudget budget;
  const SourceKey nat = sourceNo(0x0A000001);
  int pongsRefused = 0, acksRefused = 0;
  uint64_t counter = 0;
  uint32_t probes = 0;
  for (int ms = 0; ms < 60000; ms += 10) {
    base::MonoTime now = budgetEpoch + std::chrono::milliseconds(ms);
    for (uint32_t phone = 0; phone < 5; ++phone) {
      SourceKey source = nat;
      source.port = static_cast<uint16_t>(40000 + phone);
      if ((ms + phone * 10) % 100 == 0)
        pongsRefused += budget.Probe(nonceNo(++probes), ++counter, source, now).answer ? 0 : 1;
      if ((ms + phone * 10) % 250 == 0)
        acksRefused += budget.Hello(nonceNo(0x80000000 + phone), ++counter, source, now).answer ? 0 : 1;
    }
  }
  EXPECT_EQ(pongsRefused, 0);
  EXPECT_EQ(acksRefused, 0);
}

// Fresh handshakes, which only a holder of the pairing secret can make, still
// meet the limits per address and in total.
TEST(HandshakeBudgetTest, FreshHandshakesMeetTheLimitsPerAddressAndInTotal) {
  HandshakeBudget budget(1024, RateLimit{50, 4}, RateLimit{250, 10}, RateLimit{20, 3}, RateLimit{100, 5});
  uint64_t counter = 0;
  int fromOne = 0, fromMany = 0;
  for (uint32_t i = 0; i < 20; ++i)
    fromOne += budget.Hello(nonceNo(i), ++counter, sourceNo(1), budgetEpoch).answer;
  for (uint32_t i = 0; i < 20; ++i)
    fromMany += budget.Hello(nonceNo(100 + i), ++counter, sourceNo(2 + i), budgetEpoch).answer;
  EXPECT_EQ(fromOne, 3);
  EXPECT_EQ(fromMany, 2);
  // Probes have limits of their own; a port of its own makes no address new.
  int probes = 0;
  for (uint32_t i = 0; i < 20; ++i)
    probes +=
        budget.Probe(nonceNo(200 + i), ++counter, sourceNo(50, static_cast<uint16_t>(i)), budgetEpoch).answer;
  EXPECT_EQ(probes, 4);
}

}  // namespace
}  // namespace tessaro::relay
