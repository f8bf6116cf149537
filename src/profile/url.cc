/*
 * Parses URLs into parts and writes them back. ParseURL cuts off the fragment, then
 * parseWithoutFragment takes scheme, query and authority in that order and treats what is left as
 * the path. User info, host and path are stored decoded; query and fragment stay as written.
 * String joins the parts again, escaping user info, host and path by the rules of their Part.
 * RawPath keeps the given spelling of a path where decoding would lose it.
 */
#include "profile/url.h"

#include "base/strings.h"

namespace tessaro::profile {

namespace {

// What part of a URL a text belongs to decides which bytes need escapes.
enum class Part { Path, Host, Zone, UserPassword, Fragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and "-", "_", ".", "~" pass in every part. Spaces, "%" and bytes outside ASCII
// match no case below and are escaped everywhere.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::Host || part == Part::Zone) {
    // Sub-delimiters may stand in a registered name; ":" and brackets because
    // the host here carries its port and IPv6 brackets.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::Path:
          return c == '?';
        case Part::UserPassword:
          // These would end the user info or split name from password: a password "a:b" is written
          // "a%3Ab".
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::Fragment:
          return false;
        default:
          return true;
      }
    default:
      break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that the shift gives an index from 0 to 15 for high bytes too: 0xC3 becomes
    // "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, part)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Decodes %XX and, for host and zone, also checks the plain characters. A "+" stays a "+" and is
// not read as a space.
base::Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return base::Err(base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
      }
      std::string_view seq = s.substr(i, 3);
      auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A host may escape only bytes outside ASCII (and the zone marker %25).
      if (part == Part::Host && unhex(s[i + 1]) < 8 && seq != "%25") {
        return base::Err(base::Errorf("invalid URL escape {}", base::Quote(seq)));
      }
      // A zone may also escape a space or an ASCII byte that a host could hold plain: "%20" and
      // "%65" pass, "%2F" fails.
      if (part == Part::Zone && seq != "%25" && v != ' ' && shouldEscape(v, Part::Host)) {
        return base::Err(base::Errorf("invalid URL escape {}", base::Quote(seq)));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
      return base::Err(base::Errorf("invalid character {} in host name", base::Quote(s.substr(i, 1))));
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Expects the text from the colon on. Empty text and a bare ":" are valid, and the number's range
// is not checked, so ":99999" passes.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Whether an escaped path uses only characters that may stand unescaped.
bool validEncodedPath(std::string_view s) {
  // Brackets pass although escape would write them as %5B and %5D, so a path given as "/[a]" keeps
  // its spelling.
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), Part::Path)) return false;
    }
  }
  return true;
}

base::Result<std::string> parseHost(std::string_view host) {
  if (base::HasPrefix(host, "[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Err("missing ']' in host");
    // Colons inside the brackets belong to the address, so a port is looked for only after the
    // last "]".
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return base::Err(base::Errorf("invalid port {} after host", base::Quote(colonPort)));
    }
    // An IPv6 zone ("%25" then the interface name) has escaping rules of its own.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // "[fe80::1%25en0]:80" decodes in three pieces to "[fe80::1", "%en0" and "]:80"; only the
      // middle one gets the zone rules.
      auto h1 = unescape(host.substr(0, zone), Part::Host);
      if (!h1) return base::Err(h1.error());
      auto h2 = unescape(host.substr(zone, close - zone), Part::Zone);
      if (!h2) return base::Err(h2.error());
      auto h3 = unescape(host.substr(close), Part::Host);
      if (!h3) return base::Err(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return base::Err(base::Errorf("invalid port {} after host", base::Quote(colonPort)));
    }
  }
  return unescape(host, Part::Host);
}

base::Status parseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates, so "a@b@h" has the host "h" and the user "a@b".
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return base::Err(host.error());
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return base::Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return base::Err("net/url: invalid userinfo");
  URLUser user;
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Part::UserPassword);
  if (!name) return base::Err(name.error());
  user.Username = std::move(*name);
  // The first colon splits, so "u:a:b" has the password "a:b". An empty password is still set,
  // which lets String tell "u:" from "u".
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::UserPassword);
    if (!password) return base::Err(password.error());
    user.Password = std::move(*password);
  }
  u.User = std::move(user);
  return base::Ok();
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

base::Result<SchemeSplit> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Err("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

bool containsControlByte(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

base::Status parseWithoutFragment(std::string_view raw, URL& u) {
  if (containsControlByte(raw)) return base::Err("net/url: invalid control character in URL");
  if (raw == "*") {
    u.Path = "*";
    return base::Ok();
  }
  auto split = splitScheme(raw);
  if (!split) return base::Err(split.error());
  u.Scheme = base::ToLowerASCII(split->scheme);
  std::string_view rest = split->rest;

  size_t question = rest.find('?');
  if (question != std::string_view::npos && question == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!base::HasPrefix(rest, "/")) {
    if (!u.Scheme.empty()) {
      // After a scheme, a rest without a leading slash, as in "mailto:x", has no host or path and
      // is kept undecoded.
      u.Opaque = std::string(rest);
      return base::Ok();
    }
    // "cache_object:foo/bar" would otherwise read as a relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Err("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.Scheme.empty() || !base::HasPrefix(rest, "///")) && base::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return st;
  } else if (!u.Scheme.empty() && base::HasPrefix(rest, "/")) {
    u.OmitHost = true;
  }

  auto path = unescape(rest, Part::Path);
  if (!path) return base::Err(path.error());
  u.Path = std::move(*path);
  // The decoded path cannot tell "/a%2Fb" from "/a/b", so the given text is kept whenever escape
  // would not restore it.
  if (escape(u.Path, Part::Path) != rest) u.RawPath = std::string(rest);
  return base::Ok();
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  std::string_view raw = text;
  std::string_view fragment;
  bool hasFragment = false;
  // Cut before any other part is looked for, since a "?" or "/" after the first "#" belongs to the
  // fragment.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    raw = text.substr(0, hash);
    fragment = text.substr(hash + 1);
    hasFragment = true;
  }
  URL u;
  if (auto st = parseWithoutFragment(raw, u); !st) {
    return base::Err(base::Wrapf(st.error(), "parse {}: ", base::Quote(raw)));
  }
  if (hasFragment) {
    if (auto frag = unescape(fragment, Part::Fragment); !frag) {
      return base::Err(base::Wrapf(frag.error(), "parse {}: ", base::Quote(text)));
    }
    // Decoding served only as a check. The text is stored as written, so String can append it
    // without escaping it twice.
    u.Fragment = std::string(fragment);
  }
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  // In "[::1]" the last colon is followed by "1]", which is no port, so nothing is cut; "[::1]:80"
  // loses ":80" and then its brackets.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (base::HasPrefix(h, "[") && base::HasSuffix(h, "]")) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return {};
  // "[::1]" has colons of its own but no port.
  if (base::HasPrefix(h, "[") && h.find(']', colon) != std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  // RawPath counts only while it still decodes to Path, so a Path changed after parsing is not
  // overridden by the old spelling.
  if (!RawPath.empty() && validEncodedPath(RawPath)) {
    auto p = unescape(RawPath, Part::Path);
    if (p && *p == Path) return RawPath;
  }
  // escape would write it as "%2A".
  if (Path == "*") return "*";
  return escape(Path, Part::Path);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) out += "//";
        if (User) {
          out += escape(User->Username, Part::UserPassword);
          if (User->Password) out += ":" + escape(*User->Password, Part::UserPassword);
          out += "@";
        }
        // The "%" of a decoded zone becomes "%25" again, while the port's colon and the brackets
        // stay as they are.
        out += escape(Host, Part::Host);
      }
    }
    std::string path = EscapedPath();
    // A parsed path after a host is empty or starts with "/"; this covers a Path set by hand,
    // where "h" and "x" would merge into "hx".
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += "/";
    if (out.empty()) {
      // A colon in the first segment of a relative path would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

}  // namespace tessaro::profile
