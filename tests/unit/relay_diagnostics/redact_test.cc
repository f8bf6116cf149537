// The redaction of the support report: what each rule removes, and that a
// long run of text costs linear time.
#include "relay/diagnostics/redact.h"

#include <gtest/gtest.h>

namespace tessaro::relay {
namespace {

TEST(Redaction, PairingLinksCredentialsAndTheDefaultServer) {
  struct {
    std::string in, out;
  } cases[] = {
      {"link bellwyn://relay?d=AbC_-09xyz end", "link bellwyn://relay?d=<REDACTED> end"},
      {"bellwyn://relay?d=", "bellwyn://relay?d="},
      {"proxy http://alice:s3cret@10.0.0.1:8080/x", "proxy http://<REDACTED>@10.0.0.1:8080/x"},
      {"https://u@h https://nouser/p@x", "https://<REDACTED>@h https://nouser/p@x"},
      // User information in any scheme and letter case, to the last "@".
      {"HTTP://u:p@h", "HTTP://<REDACTED>@h"},
      {"HTTPS://user:pass@proxy.lan:3128", "HTTPS://<REDACTED>@proxy.lan:3128"},
      {"socks5://bob:hunter2@10.0.0.2:1080 up", "socks5://<REDACTED>@10.0.0.2:1080 up"},
      {"SOCKS5H://u:p@h, ftp://a:b@c/d", "SOCKS5H://<REDACTED>@h, ftp://<REDACTED>@c/d"},
      {"http://u:p@ss@host:8080/x", "http://<REDACTED>@host:8080/x"},
      {"http://u:pa/ss@host/x", "http://<REDACTED>@host/x"},
      {"http://u:p?a#b@host", "http://<REDACTED>@host"},
      {"http://u:p/a@b@host/p (next)", "http://<REDACTED>@host/p (next)"},
      {"proxy=http://u:p@h;next", "proxy=http://<REDACTED>@h;next"},
      {"http://[::1]:8080/a@b http://host:8080/p@x", "http://[::1]:8080/a@b http://host:8080/p@x"},
      {"://u:p@h and 1://x@y", "://u:p@h and 1://x@y"},  // no scheme, no URL
      // Tokens in URLs and credential headers.
      {"console http://127.0.0.1:4711/?token=8f3a9c end",
       "console http://127.0.0.1:4711/?token=<REDACTED> end"},
      {"GET /api/state?x=1&Token=abc&y=2 and ?access_token=q#f",
       "GET /api/state?x=1&Token=<REDACTED>&y=2 and ?access_token=<REDACTED>#f"},
      {"\"http://h/?token=abc\"", "\"http://h/?token=<REDACTED>\""},
      {"mytoken=abc ?token=", "mytoken=abc ?token="},
      {"Authorization: Bearer eyJabc.def\nnext", "Authorization: Bearer <REDACTED>\nnext"},
      {"authorization:Basic dTpw", "authorization:Basic <REDACTED>"},
      {"Proxy-Authorization: secretvalue", "Proxy-Authorization: <REDACTED>"},
      {"X-Relay-Token: 8f3a9c\r\nHost: h", "X-Relay-Token: <REDACTED>\r\nHost: h"},
      {"Authorization: Bearer ", "Authorization: <REDACTED>"},
      {"time 10:35:12 Authorization:", "time 10:35:12 Authorization:"},
      {"(https://NTFY.sh/tx1-abc) and ntfy.sh, x.ntfy.sh:443/a]b",
       "(<signal-relay>) and <signal-relay>, "
       "<signal-relay>]b"},
      {"push.ntfy.sh:", "<signal-relay>:"},
      {"ntfy.shop", "<signal-relay>op"},
      {"xhttps://ntfy.sh/t", "x<signal-relay>"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSensitiveText(c.in, {}), c.out) << c.in;
}

TEST(Redaction, ConfiguredServersLoseEveryAddressForm) {
  std::string log =
      "a https://Signal.Example.org:8443/base b SIGNAL.EXAMPLE.ORG:8443 c signal.example.org d "
      "http://127.0.0.1:8080 e 127.0.0.1:8080 f 127.0.0.1 g";
  std::string out =
      redactSensitiveText(log, {"https://signal.example.org:8443/base, http://127.0.0.1:8080", ""});
  EXPECT_EQ(
      out,
      "a <signal-relay> b <signal-relay> c <signal-relay> d <signal-relay> e <signal-relay> f 127.0.0.1 g");
  // Settings that do not normalise add nothing.
  EXPECT_EQ(redactSensitiveText("ftp://x.example", {"ftp://x.example"}), "ftp://x.example");
}

TEST(Redaction, LongRunsStayLinear) {
  std::string run(1 << 20, 'a');
  EXPECT_EQ(redactSensitiveText(run, {}), run);
  std::string slashes(1 << 18, '/');
  std::string text = "http://" + slashes + "https://" + std::string(1 << 18, 'b') + "ntfy.sh";
  std::string out = redactSensitiveText(text, {});
  EXPECT_TRUE(out.size() < text.size());
  EXPECT_EQ(out.substr(out.size() - 14), "<signal-relay>");
  // The rules that look past the authority, at parameter names and at header
  // names, each scan a run once.
  std::string repeated;
  for (int i = 0; i < (1 << 15); ++i) repeated += "x://u:p/&a=:-";
  EXPECT_EQ(redactSensitiveText(repeated, {}), repeated);
  std::string longName(1 << 20, 'n');
  EXPECT_EQ(redactSensitiveText(longName + "=" + longName + ":", {}), longName + "=" + longName + ":");
}

}  // namespace
}  // namespace tessaro::relay
