/*
 * Checks how a free-text setting for signalling servers becomes a list of base URLs, a disabled
 * flag or an error, and how a URL is split into parts and written back. NormalizeSignalURLs yields
 * the list, NormalizeSignalURL the same result joined into one string, and DisplaySignalHost a
 * short label that still works on some text the normalizer refuses. ParseURL, which does the
 * splitting, is tested last on its own. The cases are tables of input and expected text, one
 * independent call per row.
 */
#include "profile/signal_url.h"

#include <gtest/gtest.h>

#include "profile/url.h"

namespace tessaro::profile {
namespace {

// Tests compare this whole sentence, so a change to the wording in the normalizer has to be made
// here as well.
constexpr const char* kBadScheme = "打洞信令地址必须以 http:// 或 https:// 开头，留空使用默认，或填 off 关闭";
constexpr const char* kBadFormatPrefix = "打洞信令地址格式无效：";

TEST(SignalURLs, EmptySettingMeansTheDefaultServer) {
  // Blank text counts as a setting left unset. Separators without a URL between them, such as ",
  // ,\n", are not blank and are refused further down.
  for (const char* text : {"", "  ", "\n\t"}) {
    auto got = NormalizeSignalURLs(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->Disabled);
    EXPECT_EQ(got->URLs, std::vector<std::string>{"https://ntfy.sh"});
  }
}

TEST(SignalURLs, OffWordsDisableSignaling) {
  for (const char* text : {"off", " OFF ", "None", "DISABLED\n"}) {
    auto got = NormalizeSignalURLs(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(got->Disabled) << text;
    EXPECT_TRUE(got->URLs.empty());
    auto joined = NormalizeSignalURL(text);
    ASSERT_TRUE(joined.has_value());
    // Text is empty when signalling is off, so Disabled is what tells the caller why there is no
    // URL.
    EXPECT_TRUE(joined->Disabled);
    EXPECT_EQ(joined->Text, "");
  }
}

TEST(SignalURLs, EachURLIsNormalised) {
  struct Case {
    const char* text;
    const char* want;  // joined by ","
  };
  for (const Case& c : std::initializer_list<Case>{
           {" https://Sig.Example.com/path/#frag , HTTPS://Two.Example.org",
            "https://Sig.Example.com/path,https://Two.Example.org"},
           {"http://a.example\nhttps://b.example\r\nhttp://a.example/", "http://a.example,https://b.example"},
           {"https://h.example//", "https://h.example"},
           {"https://h.example/p?topic=x#f", "https://h.example/p?topic=x"},
           {"https://h.example/a b/", "https://h.example/a%20b"},
           {"https://h.example/a%2Fb", "https://h.example/a%2Fb"},
           {"http://[2001:db8::1]:8080/", "http://[2001:db8::1]:8080"},
           {"https://user:pw@h.example:8443/x", "https://user:pw@h.example:8443/x"},
           {",,https://h.example,,", "https://h.example"},
           {"https://1.example,https://2.example,https://1.example,https://3.example,https://4.example,"
            "https://5.example",
            "https://1.example,https://2.example,https://3.example,https://4.example"},
           // Pieces after the fourth URL are not even checked.
           {"https://1.example,https://2.example,https://3.example,https://4.example,ftp://bad",
            "https://1.example,https://2.example,https://3.example,https://4.example"},
       }) {
    auto got = NormalizeSignalURL(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_FALSE(got->Disabled);
    EXPECT_EQ(got->Text, c.want) << c.text;
  }
}

TEST(SignalURLs, OtherSchemesAndMissingHostsAreRefused) {
  for (const char* text : {"ftp://files.example", "https://:443", "https://", "ntfy.sh", "https:ntfy.sh",
                           "mailto:someone@example.org", ", ,\n", "off,https://h.example", "https:///path"}) {
    auto got = NormalizeSignalURLs(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), kBadScheme) << text;
  }
}

TEST(SignalURLs, TextThatIsNoURLIsRefusedWithTheReasonWrapped) {
  // Here the parser itself fails, which gives the other message, with the parser's error kept as
  // the cause.
  for (const char* text :
       {"https://exa mple.com", "https://h.example/%zz", "://h.example", "https://h.example:port",
        "https://[::1", "https://us er@h.example", "https://h\texample", "1http://x:y"}) {
    auto got = NormalizeSignalURLs(text);
    ASSERT_FALSE(got.has_value()) << text;
    const std::string& msg = got.error().Message();
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with check.
    EXPECT_EQ(msg.rfind(kBadFormatPrefix, 0), 0u) << msg;
    ASSERT_NE(got.error().Cause(), nullptr) << text;
    EXPECT_EQ(msg, kBadFormatPrefix + got.error().Cause()->Message());
  }
  EXPECT_EQ(NormalizeSignalURLs("https://exa mple.com").error().Message(),
            "打洞信令地址格式无效：parse \"https://exa mple.com\": invalid character \" \" in host name");
}

TEST(SignalHostDisplay, ShowsHostPortAndPathOfTheFirstServer) {
  struct Case {
    const char* text;
    const char* want;
  };
  // An unset setting shows the default server's host. Further servers are only counted, so three
  // URLs give the first one and "(+2)". The ftp address is shown although the normalizer refuses
  // it, while text without a host gives an empty label.
  for (const Case& c : std::initializer_list<Case>{
           {"", "ntfy.sh"},
           {"https://ntfy.example.org:8443/relay/", "ntfy.example.org:8443/relay"},
           {"https://a.example/p, https://b.example", "a.example/p (+1)"},
           {"https://a.example,https://b.example,https://c.example", "a.example (+2)"},
           {"off", ""},
           {"ftp://files.example/x/", "files.example/x"},
           {"not a url at all", ""},
       }) {
    EXPECT_EQ(DisplaySignalHost(c.text), c.want) << c.text;
  }
}

TEST(URLs, PartsAreReadAndWrittenBack) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
    const char* string;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"HTTP://Example.com:80/a/b?x=1#top", "http", "Example.com:80", "Example.com", "80", "/a/b", "x=1",
            "http://Example.com:80/a/b?x=1#top"},
           {"https://[fe80::1%25eth0]:9/", "https", "[fe80::1%eth0]:9", "fe80::1%eth0", "9", "/", "",
            "https://[fe80::1%25eth0]:9/"},
           {"https://[::1]", "https", "[::1]", "::1", "", "", "", "https://[::1]"},
           {"http://h/%E4%BD%A0", "http", "h", "h", "", "/\xE4\xBD\xA0", "", "http://h/%E4%BD%A0"},
           {"/relative/path", "", "", "", "", "/relative/path", "", "/relative/path"},
           {"http://h?", "http", "h", "h", "", "", "", "http://h?"},
       }) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.text;
    EXPECT_EQ(u->Host, c.host) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->Path, c.path) << c.text;
    EXPECT_EQ(u->RawQuery, c.query) << c.text;
    EXPECT_EQ(u->String(), c.string) << c.text;
  }
}

TEST(URLs, MalformedTextGivesAnError) {
  // Escapes are checked in the fragment too, and a cut-off one such as "%4" fails. "%41" is a
  // well-formed escape but is refused inside a host name.
  for (const char* text : {"http://h/\x7f", "http://a b", "http://h:1x", "http://[::1]x",
                           "http://%41.example", "http://h/#%zz", "http://h/%", "http://h/%4", "1a:b"}) {
    EXPECT_FALSE(ParseURL(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tessaro::profile
