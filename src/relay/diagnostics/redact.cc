// The matchers are written out by hand rather than as regular expressions so
// that any text, however long its lines, is scanned in linear time and
// bounded stack.
#include "relay/diagnostics/redact.h"

#include <algorithm>

#include "base/strings.h"
#include "profile/signal_url.h"
#include "profile/url.h"

namespace tessaro::relay {

namespace {

constexpr std::string_view kPairingLinkPrefix = "bellwyn://relay?d=";
constexpr std::string_view kRedacted = "<REDACTED>";
constexpr std::string_view kSignalRelay = "<signal-relay>";
constexpr std::string_view kDefaultSignalDomain = "ntfy.sh";

bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isPayloadChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isHostRunChar(char c) { return isAlnum(c) || c == '.' || c == '-'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool startsWithFold(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lowerASCII(s[at + i]) != lowerASCII(word[i])) return false;
  }
  return true;
}

// The length of "http://" or "https://" at `at` (0 when neither).
size_t schemeLength(std::string_view s, size_t at, bool foldCase) {
  auto has = [&](std::string_view w) {
    return foldCase ? startsWithFold(s, at, w) : s.substr(at, w.size()) == w;
  };
  if (has("https://")) return 8;
  if (has("http://")) return 7;
  return 0;
}

// Pairing links keep their scheme and "relay?d=" but lose the payload.
std::string redactPairingLinks(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = s.find(kPairingLinkPrefix, i);
    if (at == std::string_view::npos) break;
    size_t end = at + kPairingLinkPrefix.size();
    while (end < s.size() && isPayloadChar(s[end])) ++end;
    if (end == at + kPairingLinkPrefix.size()) {
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    out.append(s.substr(i, at - i));
    out.append(kPairingLinkPrefix);
    out.append(kRedacted);
    i = end;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Where the authority of a URL ends by the URL rules.
bool endsAuthority(char c) { return c == '/' || c == '?' || c == '#' || isASCIISpace(c); }

// "scheme://user:pass@host" in any scheme and letter case keeps the scheme
// and the host. The user information runs to the last "@" of the authority;
// when the authority holds a ":" that is not followed by a port, a password
// may hold "/", "?" or "#" too, and then it runs to the last "@" before the
// next blank (more is hidden rather than less).
std::string redactURLUserInfo(std::string_view s) {
  std::string out;
  size_t copied = 0;
  size_t runEnd = 0;  // the blank after the current run of non-blanks
  size_t runLastAt = std::string_view::npos;
  size_t i = 0;
  while ((i = s.find("://", i)) != std::string_view::npos) {
    size_t schemeStart = i;
    while (schemeStart > copied && isSchemeChar(s[schemeStart - 1])) --schemeStart;
    while (schemeStart < i && !isLetter(s[schemeStart])) ++schemeStart;
    size_t start = i + 3;
    if (schemeStart == i) {
      i = start;
      continue;
    }
    size_t end = start;
    while (end < s.size() && !endsAuthority(s[end])) ++end;
    std::string_view auth = s.substr(start, end - start);
    size_t at = auth.rfind('@');
    size_t userEnd = std::string_view::npos;
    if (at != std::string_view::npos) {
      userEnd = start + at;
    } else if (size_t colon = auth.find(':', auth.empty() || auth[0] != '[' ? 0 : auth.find(']'));
               colon != std::string_view::npos) {
      std::string_view after = auth.substr(colon + 1);
      bool isPort = !after.empty() && std::all_of(after.begin(), after.end(), isDigit);
      if (!isPort && end < s.size() && !isASCIISpace(s[end])) {
        if (start >= runEnd) {
          runEnd = start;
          while (runEnd < s.size() && !isASCIISpace(s[runEnd])) ++runEnd;
          size_t found = s.substr(start, runEnd - start).rfind('@');
          runLastAt = found != std::string_view::npos ? start + found : std::string_view::npos;
        }
        if (runLastAt != std::string_view::npos && runLastAt > end) userEnd = runLastAt;
      }
    }
    if (userEnd == std::string_view::npos || userEnd == start) {
      i = start;
      continue;
    }
    out.append(s.substr(copied, start - copied));
    out.append(kRedacted);
    out += '@';
    i = copied = userEnd + 1;
  }
  out.append(s.substr(copied));
  return out;
}

bool isParamNameChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }
bool isHeaderNameChar(char c) { return isAlnum(c) || c == '-'; }
bool endsParamValue(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || isASCIISpace(c);
}

bool endsWithFold(std::string_view s, std::string_view word) {
  return s.size() >= word.size() && startsWithFold(s, s.size() - word.size(), word);
}

// A query parameter or header name that carries a credential: "token" and
// names ending in it ("access_token", "X-Relay-Token"), "authorization".
bool namesCredential(std::string_view name) {
  return endsWithFold(name, "token") || endsWithFold(name, "authorization");
}

// "?token=…" and "&access_token=…" lose their value.
std::string redactURLTokens(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') continue;
    size_t nameStart = i;
    while (nameStart > copied && isParamNameChar(s[nameStart - 1])) --nameStart;
    if (nameStart == i || nameStart == 0 || (s[nameStart - 1] != '?' && s[nameStart - 1] != '&')) continue;
    if (!namesCredential(s.substr(nameStart, i - nameStart))) continue;
    size_t end = i + 1;
    while (end < s.size() && !endsParamValue(s[end])) ++end;
    if (end == i + 1) continue;
    out.append(s.substr(copied, i + 1 - copied));
    out.append(kRedacted);
    copied = end;
    i = end - 1;
  }
  out.append(s.substr(copied));
  return out;
}

// "Authorization: Bearer abc" keeps the header name and the scheme word and
// loses the rest of the line; so do "Proxy-Authorization:" and token headers.
std::string redactCredentialHeaders(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != ':') continue;
    size_t nameStart = i;
    while (nameStart > copied && isHeaderNameChar(s[nameStart - 1])) --nameStart;
    if (nameStart == i || !namesCredential(s.substr(nameStart, i - nameStart))) continue;
    size_t valueStart = i + 1;
    while (valueStart < s.size() && (s[valueStart] == ' ' || s[valueStart] == '\t')) ++valueStart;
    size_t lineEnd = valueStart;
    while (lineEnd < s.size() && s[lineEnd] != '\n' && s[lineEnd] != '\r') ++lineEnd;
    if (lineEnd == valueStart) continue;
    // A scheme word ("Basic", "Bearer") followed by more is kept.
    size_t word = valueStart;
    while (word < lineEnd && isLetter(s[word])) ++word;
    size_t secretStart = valueStart;
    if (word > valueStart && word < lineEnd && s[word] == ' ') {
      secretStart = word;
      while (secretStart < lineEnd && s[secretStart] == ' ') ++secretStart;
      if (secretStart == lineEnd) secretStart = valueStart;
    }
    out.append(s.substr(copied, secretStart - copied));
    out.append(kRedacted);
    copied = lineEnd;
    i = lineEnd == 0 ? 0 : lineEnd - 1;
  }
  out.append(s.substr(copied));
  return out;
}

// The end of a default-server address that starts at `start` (after the
// optional scheme at `hostStart`), or npos.
size_t matchDefaultServerAt(std::string_view s, size_t hostStart, size_t* runEnd) {
  size_t end = hostStart;
  while (end < s.size() && isHostRunChar(s[end])) ++end;
  *runEnd = end;
  // The longest stretch of the run that ends with the domain.
  size_t domainEnd = std::string_view::npos;
  for (size_t e = end; e >= hostStart + kDefaultSignalDomain.size(); --e) {
    if (startsWithFold(s, e - kDefaultSignalDomain.size(), kDefaultSignalDomain)) {
      domainEnd = e;
      break;
    }
    if (e == 0) break;
  }
  if (domainEnd == std::string_view::npos) return domainEnd;
  size_t pos = domainEnd;
  if (pos + 1 < s.size() && s[pos] == ':' && isDigit(s[pos + 1])) {
    ++pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
  }
  if (pos < s.size() && s[pos] == '/') {
    ++pos;
    while (pos < s.size() && !isASCIISpace(s[pos]) && s[pos] != ')' && s[pos] != ']' && s[pos] != ',') ++pos;
  }
  return pos;
}

std::string redactDefaultServer(std::string_view s) {
  std::string out;
  size_t i = 0;
  size_t copied = 0;
  while (i < s.size()) {
    size_t runEnd = i;
    size_t scheme = schemeLength(s, i, true);
    size_t end = std::string_view::npos;
    if (scheme > 0) end = matchDefaultServerAt(s, i + scheme, &runEnd);
    if (end == std::string_view::npos && isHostRunChar(s[i])) end = matchDefaultServerAt(s, i, &runEnd);
    if (end != std::string_view::npos) {
      out.append(s.substr(copied, i - copied));
      out.append(kSignalRelay);
      i = copied = end;
      continue;
    }
    if (!isHostRunChar(s[i])) {
      ++i;
      continue;
    }
    // No start inside this run can match but one that opens a scheme, which
    // needs the run's last letters followed by "://".
    i = std::max(i + 1, runEnd >= 5 ? runEnd - 5 : 0);
  }
  out.append(s.substr(copied));
  return out;
}

std::string replaceAllFold(std::string_view s, std::string_view form, std::string_view with) {
  if (form.empty()) return std::string(s);
  std::string out;
  size_t i = 0;
  size_t copied = 0;
  while (i + form.size() <= s.size()) {
    if (startsWithFold(s, i, form)) {
      out.append(s.substr(copied, i - copied));
      out.append(with);
      i = copied = i + form.size();
    } else {
      ++i;
    }
  }
  out.append(s.substr(copied));
  return out;
}

bool isLoopbackHostName(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || base::EqualFoldASCII(host, "localhost");
}

}  // namespace

std::string redactSensitiveText(const std::string& text, const std::vector<std::string>& signalURLs) {
  std::string out = redactDefaultServer(
      redactCredentialHeaders(redactURLTokens(redactURLUserInfo(redactPairingLinks(text)))));

  std::vector<std::string> forms;
  std::vector<std::string> seen;
  auto add = [&](std::string_view form) {
    std::string f(base::TrimSpace(form));
    if (f.empty()) return;
    std::string lower = base::ToLowerASCII(f);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) return;
    seen.push_back(lower);
    forms.push_back(f);
  };
  for (const auto& setting : signalURLs) {
    auto urls = profile::NormalizeSignalURLs(setting);
    if (!urls) continue;
    for (const auto& u : urls->URLs) {
      add(u);
      auto parsed = profile::ParseURL(u);
      if (!parsed) continue;
      add(parsed->Host);
      std::string name(base::TrimSpace(parsed->Hostname()));
      if (!isLoopbackHostName(name)) add(name);
    }
  }
  // A full URL goes before its host part, so no piece of it is left behind.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& f : forms) out = replaceAllFold(out, f, kSignalRelay);
  return out;
}

}  // namespace tessaro::relay
