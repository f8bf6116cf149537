// The signaling server setting: one or more publish/subscribe server URLs
// separated by commas or line breaks, empty for the default server, or a word
// that switches signaling off. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaro::profile {

// The server used when the setting is empty.
inline constexpr std::string_view kDefaultSignalURL = "https://ntfy.sh";
// Most servers one setting may name; later ones are ignored unchecked.
inline constexpr size_t kMaxSignalURLs = 4;

struct SignalURLs {
  std::vector<std::string> URLs;  // normalised, distinct, in given order; empty when disabled
  bool Disabled = false;          // the setting was "off", "none" or "disabled"
};

struct SignalURLText {
  std::string Text;  // the URLs joined by ","; empty when disabled
  bool Disabled = false;
};

// Normalises each URL: lower-case scheme (http or https only), no fragment,
// no trailing "/". Errors: "打洞信令地址格式无效：<reason>" for text that is no
// URL, "打洞信令地址必须以 http:// 或 https:// 开头，留空使用默认，或填 off 关闭"
// for another scheme, a missing host, or no URL at all.
base::Result<SignalURLs> NormalizeSignalURLs(std::string_view text);
base::Result<SignalURLText> NormalizeSignalURL(std::string_view text);

// A short form for status texts: "host[:port][/path]" of the first server,
// with " (+N)" when N more follow; empty when nothing shows a host.
std::string DisplaySignalHost(std::string_view text);

}  // namespace tessaro::profile
