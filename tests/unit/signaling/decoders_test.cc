// The readers of what the signaling server sends: event lines, the line
// splitter, Date headers, and the clock estimate they feed.
#include <gtest/gtest.h>

#include "signaling/clock_offset.h"
#include "signaling/event_line.h"
#include "signaling/http_date.h"

namespace tessaro::signaling {
namespace {

using namespace std::chrono_literals;

TEST(EventLine, DecodesTheFieldsAndRefusesWrongShapes) {
  auto ev =
      DecodeEventLine(R"({"id":"abc","time":1797652484,"event":"message","topic":"t","message":"xyz"})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ID, "abc");
  EXPECT_EQ(ev->Time, 1797652484);
  EXPECT_EQ(ev->Event, "message");
  EXPECT_EQ(ev->Message, "xyz");

  // Keys match in any letter case, a null message reads as an empty string, and a missing id or
  // topic is no error.
  auto upper = DecodeEventLine(R"({"EVENT":"keepalive","Time":5,"message":null})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->Event, "keepalive");
  EXPECT_EQ(upper->Time, 5);
  EXPECT_EQ(upper->Message, "");

  // One bad part refuses the whole line: a top level that is no object, a number where text
  // belongs or the reverse, a fraction, 2^64 - 1 (too big for int64_t), an object cut short, or
  // the byte 0xff, which is never valid UTF-8.
  for (const char* bad : {"", "not json", "[1,2]", "\"open\"", R"({"event":1})", R"({"time":"5"})",
                          R"({"time":1.5})", R"({"time":18446744073709551615})", R"({"message":{}})",
                          "{\"event\":\"open\"", "{\"event\":\"op\xff\"}"}) {
    EXPECT_FALSE(DecodeEventLine(bad)) << bad;
  }
}

TEST(LineSplitter, JoinsChunksSplitsLinesAndStopsAtTheLimit) {
  std::vector<std::string> got;
  auto collect = [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  };
  LineSplitter s(16, 10);
  EXPECT_TRUE(s.Feed("ab", collect));
  // The "c" completes "abc" from the feed before, the "\r" goes with the line end, the bare "\n"
  // gives an empty line, and "de" waits for the next feed.
  EXPECT_TRUE(s.Feed("c\r\n\nde", collect));
  EXPECT_TRUE(s.Feed("f\n0123456789\n", collect));
  EXPECT_TRUE(s.Finish(collect));
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "", "def", "0123456789"}));

  got.clear();
  // Finish leaves the splitter ready for new input, and by the time it returns again a last line
  // without a line end has been delivered.
  EXPECT_TRUE(s.Feed("tail", collect));
  EXPECT_TRUE(s.Finish(collect));
  EXPECT_EQ(got, (std::vector<std::string>{"tail"}));

  // Eleven bytes without a line end: too long, even before the end arrives,
  // and the splitter stays failed.
  LineSplitter over(4, 10);
  EXPECT_TRUE(over.Feed("012345", collect));
  EXPECT_FALSE(over.Feed("67890", collect));
  EXPECT_TRUE(over.Overflowed());
  EXPECT_FALSE(over.Feed("\nok\n", collect));

  // The callback can end the stream.
  LineSplitter stop(4, 10);
  int calls = 0;
  // The callback accepts "a" and refuses "b", so Feed returns false and "c" is never handed over.
  EXPECT_FALSE(stop.Feed("a\nb\nc\n", [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(HTTPDate, ReadsTheThreeFormsAndNothingElse) {
  constexpr int64_t kRFCExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // Failure needs its own value, because 0 is a valid result: the epoch itself.
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The day name must be a known one but need not fit the date: 16 November 1994 was a Wednesday,
  // yet "Sun" passes, while "Xyz" fails. Two-digit years 94 and 00 read as 1994 and 2000. A
  // single-digit day is accepted only where the form pads it with a blank.
  for (const auto& c : {
           Case{"Sun, 06 Nov 1994 08:49:37 GMT", kRFCExample},
           Case{"  Sun, 06 Nov 1994 08:49:37 GMT \r", kRFCExample},
           Case{"Sunday, 06-Nov-94 08:49:37 GMT", kRFCExample},
           Case{"Sun Nov  6 08:49:37 1994", kRFCExample},
           Case{"Sun Nov 16 08:49:37 1994", kRFCExample + 10 * 86400},
           Case{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
           Case{"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
           Case{"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
           Case{"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
           Case{"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
           Case{"Sun, 06 Nov 1994 08:49:37", std::nullopt},
           Case{"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
           Case{"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
           Case{"Mon, 29 Feb 2027 00:00:00 GMT", std::nullopt},
           Case{"Mon, 31 Apr 2027 00:00:00 GMT", std::nullopt},
           Case{"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
           Case{"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
           Case{"1994-11-06T08:49:37Z", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
  }
  for (int64_t t : {int64_t(0), kRFCExample, int64_t(1797652484), int64_t(4102444799)}) {
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t) << FormatHTTPDate(t);
  }
  EXPECT_EQ(FormatHTTPDate(kRFCExample), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(ClockOffset, FirstSampleSetsCloseOnesBlendFarOnesReplace) {
  ClockOffsetEstimate c;
  EXPECT_FALSE(c.Known());
  auto t0 = base::MonoNow();
  // The tests pass sample times in rather than waiting for them, so one base time is enough.
  c.Record(2s, t0);
  EXPECT_TRUE(c.Known());
  EXPECT_EQ(c.Offset(), 2s);
  // A close sample counts for a quarter: (3 * 2 s + 3 s) / 4 = 2.25 s.
  c.Record(3s, t0 + 1s);
  EXPECT_EQ(c.Offset(), 2250ms);
  EXPECT_EQ(c.LastSyncAt(), t0 + 1s);
  // 40 s is 37.75 s away from the estimate, past the 15 s bound, so it replaces the old value
  // instead of being blended.
  c.Record(40s, t0 + 2s);
  EXPECT_EQ(c.Offset(), 40s);
  // Exactly 15 s away still blends; the division truncates towards zero.
  c.Record(55s, t0 + 3s);
  // (3 * 40 s + 55 s) / 4 = 43.75 s.
  EXPECT_EQ(c.Offset(), 43750ms);
  ClockOffsetEstimate neg;
  neg.Record(-1ns, t0);
  neg.Record(-2ns, t0);
  EXPECT_EQ(neg.Offset(), -1ns);  // (-3 - 2) / 4 = -1.25 → -1
}

TEST(ClockOffset, ServerTimesOfAnyRangeGiveASampleWithoutOverflow) {
  auto wall = base::WallTime(std::chrono::seconds(1797652484));
  ClockOffsetEstimate c;
  // The offset is local time minus server time, so it is positive when the local clock is ahead:
  // 1797652484 - (1797652284 + 0.5) = 199.5 s.
  c.RecordServerTime(1797652284, wall, base::MonoNow());
  // The whole second stands for its middle.
  EXPECT_EQ(c.Offset(), 199500ms);
  // The ends of the int64_t range, taken as seconds, don't fit into 64-bit nanoseconds, and signed
  // overflow would be undefined behaviour. The exact offset is left open here; the estimate only
  // has to stay known.
  for (int64_t absurd : {INT64_MAX, INT64_MIN, int64_t(0)}) {
    c.RecordServerTime(absurd, wall, base::MonoNow());
    EXPECT_TRUE(c.Known());
  }
}

}  // namespace
}  // namespace tessaro::signaling
