// When a host advertisement is published, on a clock the test moves.
#include "relay/controlplane/publication_schedule.h"

#include <gtest/gtest.h>

namespace tessaro::relay {
namespace {

using namespace std::chrono_literals;

TEST(PublicationScheduleTest, ChangesPublishAtOnceRepeatsWaitAndNothingGoesTwiceAtOnce) {
  const publishSignatures a{"a", "stable-1"};
  const publishSignatures b{"b", "stable-1"};  // the external port moved alone
  const publishSignatures c{"c", "stable-2"};
  const base::MonoTime t0 = base::MonoNow();
  PublicationSchedule p;
  using D = PublicationSchedule::Decision;
  auto eq = [](D got, D want) { return got.publish == want.publish && got.log == want.log; };

  EXPECT_TRUE(p.QuietFor(1h, t0));
  EXPECT_TRUE(eq(p.Ask(a, true, false, t0), {true, true}));    // never published
  EXPECT_TRUE(eq(p.Ask(a, true, false, t0), {false, false}));  // the same is in flight
  EXPECT_TRUE(eq(p.Ask(a, true, true, t0), {true, true}));     // forced anyway
  p.Finished(a, true, t0);
  EXPECT_FALSE(p.QuietFor(1h, t0 + 30min));

  struct Case {
    const char* name;
    publishSignatures sigs;
    bool hasIPv6;
    base::Duration after;
    D want;
  } cases[] = {
      {"unchanged, soon", a, true, 1min, {false, false}},
      {"unchanged, after the quiet while: again, unlogged", a, true, 15min, {true, false}},
      {"port move with IPv6, within the debounce", b, true, 4min, {false, false}},
      {"port move with IPv6, after it", b, true, 5min, {true, true}},
      {"port move without IPv6", b, false, 1min, {true, true}},
      {"other endpoints", c, true, 1min, {true, true}},
  };
  for (const auto& k : cases) {
    PublicationSchedule q = p;
    EXPECT_TRUE(eq(q.Ask(k.sigs, k.hasIPv6, false, t0 + k.after), k.want)) << k.name;
  }

  // A publication that did not reach the server records nothing and is no
  // longer in flight.
  EXPECT_TRUE(eq(p.Ask(c, true, false, t0 + 1min), {true, true}));
  p.Finished(c, false, t0 + 1min);
  EXPECT_TRUE(eq(p.Ask(c, true, false, t0 + 1min), {true, true}));
  p.Finished(c, true, t0 + 2min);
  EXPECT_TRUE(eq(p.Ask(c, true, false, t0 + 3min), {false, false}));

  // A knock reply counts as a publication for the quiet while; Forget makes
  // it as if nothing was ever published.
  p.ReplyPublished(t0 + 50min);
  EXPECT_FALSE(p.QuietFor(20min, t0 + 60min));
  p.Forget();
  EXPECT_TRUE(p.QuietFor(20min, t0 + 60min));
  EXPECT_TRUE(eq(p.Ask(c, true, false, t0 + 60min), {true, true}));
}

}  // namespace
}  // namespace tessaro::relay
