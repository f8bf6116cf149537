/*
 * Reads the signaling setting as the default server, an off word or a list of URLs.
 * NormalizeSignalURLs takes the special cases first, then parses, checks and rewrites one piece at
 * a time. The joined text and the status text are both built on its result, and the status text
 * falls back to parsing the raw setting.
 */
#include "profile/signal_url.h"

#include <algorithm>

#include "base/strings.h"
#include "profile/url.h"

namespace tessaro::profile {

namespace {

constexpr std::string_view kDisabledWords[] = {"off", "none", "disabled"};
constexpr std::string_view kPieceSeparators = ",\n\r";
constexpr const char* kBadSchemeMessage =
    "打洞信令地址必须以 http:// 或 https:// 开头，留空使用默认，或填 off 关闭";

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "host[:port]" followed by the path when one is left after cutting its
// trailing slashes; empty without a host.
std::string hostAndPath(const URL& u) {
  if (u.Host.empty()) return {};
  return u.Host + trimTrailingSlashes(u.Path);
}

}  // namespace

base::Result<SignalURLs> NormalizeSignalURLs(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return SignalURLs{{std::string(kDefaultSignalURL)}, false};
  std::string lower = base::ToLowerASCII(text);
  for (std::string_view word : kDisabledWords) {
    if (lower == word) return SignalURLs{{}, true};
  }

  SignalURLs out;
  size_t pos = 0;
  // The limit counts distinct kept URLs, so repeats and blank pieces do not use it up.
  while (pos <= text.size() && out.URLs.size() < kMaxSignalURLs) {
    size_t end = text.find_first_of(kPieceSeparators, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = base::TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;

    auto parsed = ParseURL(piece);
    if (!parsed) return base::Err(base::Wrapf(parsed.error(), "打洞信令地址格式无效："));
    URL u = std::move(*parsed);
    if ((u.Scheme != "http" && u.Scheme != "https") || base::TrimSpace(u.Hostname()).empty()) {
      return base::Err(kBadSchemeMessage);
    }
    u.Fragment.clear();
    std::string normalised = trimTrailingSlashes(u.String());
    if (std::find(out.URLs.begin(), out.URLs.end(), normalised) == out.URLs.end()) {
      out.URLs.push_back(std::move(normalised));
    }
  }
  // Reached when the text holds nothing but separators and blanks.
  if (out.URLs.empty()) return base::Err(kBadSchemeMessage);
  return out;
}

base::Result<SignalURLText> NormalizeSignalURL(std::string_view text) {
  auto urls = NormalizeSignalURLs(text);
  if (!urls) return base::Err(urls.error());
  return SignalURLText{base::Join(urls->URLs, ","), urls->Disabled};
}

std::string DisplaySignalHost(std::string_view text) {
  auto urls = NormalizeSignalURLs(text);
  if (urls && !urls->Disabled) {
    std::vector<std::string> shown;
    for (const auto& raw : urls->URLs) {
      auto u = ParseURL(raw);
      if (!u) continue;
      std::string display = hostAndPath(*u);
      if (!display.empty()) shown.push_back(std::move(display));
    }
    if (shown.size() == 1) return shown[0];
    if (shown.size() > 1) return shown[0] + " (+" + std::to_string(shown.size() - 1) + ")";
  }
  auto u = ParseURL(base::TrimSpace(text));
  if (!u) return {};
  return hostAndPath(*u);
}

}  // namespace tessaro::profile
