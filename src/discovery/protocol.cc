// The discovery protocol's texts: the search datagram, reply parsing, kind
// inference and the address helpers the probe filters and sorts with.
#include <limits>

#include "base/strings.h"
#include "discovery/ipv4.h"
#include "discovery/scanner.h"

namespace tessaro::discovery {

namespace {

// The version texts serve both ways: sent in the search request and matched against the reply's
// header to tell the kind.
constexpr std::string_view kPS5Version = "00030010";
constexpr std::string_view kPS4Version = "00020020";
constexpr uint16_t kPS5Port = 9302;
constexpr uint16_t kPS4Port = 987;

constexpr std::string_view kReplyPrefix = "HTTP/1.1 ";
constexpr std::string_view kVersionHeader = "device-discovery-protocol-version";
constexpr int kStatusReady = 200;
constexpr int kStatusStandby = 620;

// Takes any char value; std::isdigit is undefined for negative ones, which bytes from the network
// can be.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Lines of a reply: CRLF folded to LF, each line trimmed, empty ones dropped.
std::vector<std::string_view> replyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // When the text ends in a newline, start equals size() for one last pass; substr allows that and
  // the empty line is dropped. The returned views point into the caller's text.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // CR counts as white space, so the trim also folds CRLF line ends.
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string_view ProtocolVersion(std::string_view kind) {
  return kind == kKindPS4 ? kPS4Version : kPS5Version;
}

uint16_t DiscoveryPort(std::string_view kind) { return kind == kKindPS4 ? kPS4Port : kPS5Port; }

base::Bytes SearchRequest(std::string_view kind) {
  std::string text = "SRCH * HTTP/1.1\n";
  text += kVersionHeader;
  text += ':';
  text += ProtocolVersion(kind);
  text += '\n';
  // The closing NUL belongs to the datagram: 16 bytes of request line, 33 of header name, the
  // colon, 8 of version, the newline and this one make 60.
  text.push_back('\0');
  return base::Bytes(text.begin(), text.end());
}

std::optional<Response> ParseResponse(base::ByteView datagram) {
  std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  // Anything from the first NUL on is ignored. The views below point into the datagram, but
  // Response copies what it keeps and may outlive it.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::vector<std::string_view> lines = replyLines(text);
  if (lines.empty()) return std::nullopt;

  std::string_view first = lines[0];
  if (first.size() <= 8 || !base::HasPrefix(first, kReplyPrefix)) return std::nullopt;
  std::string_view rest = base::TrimSpace(first.substr(kReplyPrefix.size()));
  size_t digits = 0;
  int64_t code = 0;
  // Reads leading digits only: "HTTP/1.1 620 Standby" gives 620. The limit is tested after each
  // digit, so the int64_t sum cannot overflow however long the number is.
  while (digits < rest.size() && isDigit(rest[digits])) {
    code = code * 10 + (rest[digits] - '0');
    // A status that does not fit is no status at all.
    if (code > std::numeric_limits<int>::max()) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;

  Response r;
  r.StatusCode = static_cast<int>(code);
  r.StatusLine = std::string(first);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // A line without a colon or a name is passed over; it does not spoil the reply.
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)));
    if (name.empty()) continue;
    // Splitting at the first colon keeps later ones in the value: "a:b:c" stores "b:c" under "a".
    // A repeated name keeps its last value.
    r.Headers[name] = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return r;
}

// Looks up the exact key, so `name` must be in lower case, as ParseResponse stores it.
std::string Response::header(const std::string& name) const {
  auto it = Headers.find(name);
  return it == Headers.end() ? std::string() : it->second;
}

std::string Response::State() const {
  if (StatusCode == kStatusReady) return kStateReady;
  if (StatusCode == kStatusStandby) return kStateStandby;
  return kStateUnknown;
}

std::string Response::InferredKind(std::string_view fallback) const {
  // The version header outranks the host type: version 00020020 with a host type of PS5 still
  // gives "ps4".
  std::string version = header(std::string(kVersionHeader));
  if (version == kPS5Version) return kKindPS5;
  if (version == kPS4Version) return kKindPS4;
  std::string hostType = base::ToUpperASCII(HostType());
  if (base::Contains(hostType, "PS5")) return kKindPS5;
  if (base::Contains(hostType, "PS4")) return kKindPS4;
  if (!fallback.empty()) return std::string(fallback);
  return kKindPS5;
}

bool IsUsableSourceIP(std::string_view ip) {
  std::vector<std::string> parts = base::Split(ip, ".");
  if (parts.size() != 4) return false;
  int first = -1;
  for (const std::string& p : parts) {
    if (p.empty()) return false;
    int v = 0;
    for (char c : p) {
      if (!isDigit(c)) return false;
      v = v * 10 + (c - '0');
      // Testing after each digit keeps v small for input of any length. Leading zeros pass, and
      // "010" counts as 10.
      if (v > 255) return false;
    }
    if (first < 0) first = v;
  }
  return first >= 1 && first < 224;
}

uint32_t IPSortKey(std::string_view ip) {
  auto v4 = parseIPv4(ip);
  return v4 ? ipv4Number(*v4) : 0;
}

}  // namespace tessaro::discovery
