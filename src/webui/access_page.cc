#include "webui/access_page.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "webui/access.h"
#include "webui/http_util.h"

namespace tessaro::webui {

namespace {

constexpr const char* kPairingProgram = "tessaro pairing";

std::string shellQuoted(std::string_view arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("/._-+:=@,").find(c) != std::string_view::npos;
    plain = plain && ok;
  }
  if (plain) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

accessHelp accessHelpFor(std::string_view configDir, std::string_view serviceUser) {
  accessHelp h;
  std::string dir(base::TrimSpace(configDir));
  h.command = dir.empty() ? std::string(kPairingProgram)
                          : fmt::format("{} --config-dir {}", kPairingProgram, shellQuoted(dir));
  std::string user(base::TrimSpace(serviceUser));
  if (!user.empty() && user != "root")
    h.serviceCommand = fmt::format("sudo -u {} {}", shellQuoted(user), h.command);
  return h;
}

bool wantsHTML(const httpRequest& req) {
  size_t n = req.headerCount("Accept");
  for (size_t i = 0; i < n; ++i) {
    if (base::ToLowerASCII(req.header("Accept", i)).find("text/html") != std::string::npos) return true;
  }
  return false;
}

void writeUnauthorized(const httpRequest& req, httpResponse& res, const accessHelp& help) {
  if (!wantsHTML(req)) {
    writePlain(res, 401, "unauthorized");
    return;
  }
  res.status = 401;
  res.setHeader("Cache-Control", "no-store");
  // The page runs no script and loads nothing.
  res.setHeader("Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  res.setContent(unauthorizedPage(help), "text/html; charset=utf-8");
}

std::string unauthorizedPage(const accessHelp& help) {
  std::string commands = fmt::format("<pre>{}</pre>", base::EscapeMarkup(help.command));
  if (!help.serviceCommand.empty()) {
    commands += fmt::format(
        "<p>基站作为系统服务运行时，请以服务的用户运行：<br><span lang=\"en\">When the base station runs as "
        "a "
        "system service, run it as the service's user:</span></p><pre>{}</pre>",
        base::EscapeMarkup(help.serviceCommand));
  }
  return fmt::format(
      R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tessaro 管理控制台 · 需要访问口令</title>
<style>
body {{ font-family: system-ui, "Noto Sans CJK SC", "WenQuanYi Zen Hei", sans-serif; max-width: 40em; margin: 3em auto; padding: 0 1em; color: #1d2330; }}
h1 {{ font-size: 1.4em; }}
[lang="en"] {{ color: #5a6270; }}
pre {{ background: #f1f3f6; padding: .8em; border-radius: 6px; white-space: pre-wrap; word-break: break-all; }}
input {{ width: 100%; box-sizing: border-box; padding: .6em; font-family: monospace; margin: .4em 0; }}
button {{ padding: .6em 1.4em; }}
</style>
</head>
<body>
<h1>需要访问口令 <span lang="en">· Access token needed</span></h1>
<p>这个管理控制台只对持有访问口令的人开放。请在运行基站的这台机器上执行下面的命令，它会显示带口令的控制台地址（以及手机配对链接）：<br>
<span lang="en">This console opens only with its access token. On the machine that runs the base station, run the command below; it prints the console address with its token (and the phone pairing link):</span></p>
{}
<form method="get" action="/">
<label for="token">或者把口令粘贴到这里：<span lang="en">Or paste the token here:</span></label>
<input id="token" name="token" autocomplete="off" spellcheck="false" required>
<button type="submit">进入控制台 <span lang="en">· Open the console</span></button>
</form>
</body>
</html>
)",
      commands);
}

}  // namespace tessaro::webui
