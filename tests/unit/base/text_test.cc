#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace tessaro::base {
namespace {

TEST(Quote, FollowsGoQuotingRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"家庭直连", "\"家庭直连\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(CleanText, RemovesControlsAndBidiOverridesAndCutsToLength) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"Living Room PS5", 64, "Living Room PS5"},
      {"\x1b[2Jevil\x07", 64, "[2Jevil"},
      {"a\tb\nc\r\n", 64, "a b c"},
      {std::string("nul\0byte", 8), 64, "nulbyte"},
      {"\xc2\x9b"
       "C1",
       64, "C1"},
      {"abc\xe2\x80\xaetxt.exe", 64, "abctxt.exe"},
      {"\xe2\x81\xa6iso\xe2\x81\xa9 \xe2\x80\x8fmark", 64, "iso mark"},
      {"\xff\xfe", 64, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"客厅的主机", 3, "客厅的"},
      {"  \x1b  ", 64, ""},
      {std::string(4023, 'x'), 64, std::string(64, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanText(c.in, c.max), c.want) << Quote(c.in);
}

TEST(EscapeMarkup, TurnsEveryMarkupCharacterIntoAReference) {
  EXPECT_EQ(EscapeMarkup(R"(<a href="x">Tom's & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(EscapeMarkup("用户 数据"), "用户 数据");
}

TEST(Base64URL, RoundTripsWithAndWithoutPadding) {
  // Lengths 0 to 39 cover all three remainders modulo 3, and so no padding, one '=' and two.
  for (size_t n = 0; n < 40; ++n) {
    Bytes data(n);
    RandomBytes(data);
    for (bool pad : {true, false}) {
      std::string text = Base64URLEncode(data, pad);
      EXPECT_EQ(text.find_first_of("+/"), std::string::npos);
      // Three bytes make four characters, so only other lengths need padding: 4 bytes give 6
      // characters and then "==".
      EXPECT_EQ(text.find('=') != std::string::npos, pad && n % 3 != 0);
      auto back = Base64URLDecode(text, pad);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, data);
    }
  }
}

TEST(Base64URL, RejectsMalformedText) {
  for (const char* bad : {"a", "ab+c", "ab/c", "ab=c", "abc=", "A"}) {
    EXPECT_FALSE(Base64URLDecode(bad, false).has_value()) << bad;
  }
  // The pad flag is strict both ways: missing padding fails when it is asked for, and padding
  // fails when it is not.
  EXPECT_FALSE(Base64URLDecode("abc", true).has_value());
  EXPECT_FALSE(Base64URLDecode("ab==", false).has_value());
  // 'g' is 32, binary 100000, so the four bits left over after the one byte are zero; the 'h'
  // below is 33 and leaves a one.
  EXPECT_TRUE(Base64URLDecode("ag==", true).has_value());
  // Non-zero trailing bits are not a canonical encoding.
  EXPECT_FALSE(Base64URLDecode("ah", false).has_value());
}

TEST(UUID, IsVersion4) {
  std::string id = NewUUIDv4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // The top two bits of this digit are fixed at 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, NewUUIDv4());
}

TEST(Error, WrapKeepsCauseRecoverable) {
  const Error sentinel = Error::Sentinel("closed");
  Error wrapped = Wrapf(Wrapf(sentinel, "read: "), "session {}: ", 7);
  EXPECT_EQ(wrapped.Message(), "session 7: read: closed");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Equal text is not enough: Is looks for the sentinel itself in the chain of causes.
  EXPECT_FALSE(Error("closed").Is(sentinel));
  EXPECT_EQ(fmt::format("{}", wrapped), "session 7: read: closed");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Err("nope");
  EXPECT_TRUE(good);
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "nope");
  EXPECT_EQ(bad.value_or(9), 9);
  Status ok = Ok();
  EXPECT_TRUE(ok);
}

TEST(Json, HelpersKeepOrderOmitEmptyAndFindKeysWithoutCase) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = 2;
  SetIfNotEmpty(j, "empty", std::string());
  j["list"] = ArrayOf(std::vector<int>{});
  // A lone 0xff is not valid UTF-8; the dump writes the replacement character instead of failing.
  j["bad"] = std::string("\xff");
  EXPECT_EQ(DumpJSON(j), R"({"zeta":1,"alpha":2,"list":[],"bad":"�"})");
  auto parsed = ParseJSON(R"({"RelayEnabled":true,"name":"x"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(GetBool(*parsed, "relayEnabled"), true);
  EXPECT_EQ(GetString(*parsed, "NAME"), "x");
  EXPECT_FALSE(GetInt(*parsed, "name").has_value());
  EXPECT_FALSE(ParseJSON("{").has_value());
  EXPECT_FALSE(ParseJSON(std::string("\x00\x01", 2)).has_value());
}

TEST(Strings, TrimSplitAndRunes) {
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(RuneCount("家庭ab"), 4u);
  EXPECT_EQ(TruncateRunes("家庭ab", 3), "家庭a");
  EXPECT_EQ(ParseInt64("-12"), -12);
  EXPECT_EQ(ParseInt64("+7"), 7);
  EXPECT_FALSE(ParseInt64("1.5").has_value());
  EXPECT_FALSE(ParseInt64("").has_value());
  EXPECT_FALSE(ParseInt64("99999999999999999999").has_value());
  // The magnitude, 2^63, does not fit a positive int64_t, so a parser that negates at the end
  // would reject this.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
}

}  // namespace
}  // namespace tessaro::base
