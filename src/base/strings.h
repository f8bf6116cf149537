// Small text helpers shared by every package: Go-style %q quoting, trimming,
// case folding of ASCII, splitting and UTF-8 code point counting. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::base {

// Quote renders s the way Go's %q does: double quotes, backslash escapes for
// quotes, backslashes and non-printable characters, printable Unicode kept,
// invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// TrimSpace removes leading and trailing white space (ASCII and Unicode spaces,
// as Go's strings.TrimSpace does).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Number of code points in valid UTF-8 (each invalid byte counts as one).
size_t RuneCount(std::string_view s);
// The first n code points of s.
std::string TruncateRunes(std::string_view s, size_t n);
bool ValidUTF8(std::string_view s);

// CleanText makes a text that came from another device safe to store, show
// and log: control characters (C0, DEL, C1) and the bidirectional marks,
// embeddings, overrides and isolates are removed, except that tab, line feed
// and the other white-space controls become a plain space; invalid UTF-8
// bytes become U+FFFD. The result is trimmed and cut to maxRunes code points.
std::string CleanText(std::string_view s, size_t maxRunes);

// EscapeMarkup makes a text safe inside HTML or XML content and quoted
// attribute values: & < > " and ' become character references.
std::string EscapeMarkup(std::string_view s);

// Decodes one code point at s[i]; returns it and advances i. Invalid bytes give
// U+FFFD and advance by one.
uint32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, uint32_t r);

// Parses a decimal integer with an optional sign, the whole text, like Go's
// strconv.ParseInt(s, 10, 64).
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace tessaro::base
