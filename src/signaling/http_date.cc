/*
 * Converts between HTTP date text and Unix seconds with its own calendar arithmetic, independent
 * of locale and local time zone. ParseHTTPDate tries three parsers in turn, each with a fresh
 * cursor over the same text. A parser gathers its fields in a civil, and toUnix checks their
 * ranges before it counts days. The weekday must be a known name but is not compared with the
 * date. FormatHTTPDate runs the day count backwards.
 */
#include "signaling/http_date.h"

#include <fmt/format.h>

#include <array>

#include "base/strings.h"

namespace tessaro::signaling {

namespace {

constexpr std::array<std::string_view, 7> kDayShort = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kDayLong = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the header text; each reader consumes on success only.
class cursor {
 public:
  explicit cursor(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }
  bool literal(std::string_view lit) {
    if (!base::HasPrefix(s_, lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  template <size_t N>
  std::optional<int> oneOf(const std::array<std::string_view, N>& words) {
    for (size_t i = 0; i < N; i++) {
      if (literal(words[i])) return int(i);
    }
    return std::nullopt;
  }
  // Exactly `digits` decimal digits.
  std::optional<int> fixed(int digits) {
    // The length is checked first so the loop cannot read past the end, and the cursor moves only
    // when every character was a digit.
    if (s_.size() < size_t(digits)) return std::nullopt;
    int v = 0;
    for (int i = 0; i < digits; i++) {
      char c = s_[size_t(i)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(size_t(digits));
    return v;
  }
  // One or two digits.
  std::optional<int> short2() {
    // The second character decides the width: "16 " is read as two digits, "6 " as one.
    if (s_.size() >= 2 && s_[1] >= '0' && s_[1] <= '9') return fixed(2);
    return fixed(1);
  }
  // A zone abbreviation such as GMT or UTC; all of them are read as UTC,
  // which is what HTTP requires the sender to use.
  bool zone() {
    size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') n++;
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

struct civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so it must be 1 to 12; toUnix tests it before calling.
  return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so that a leap day comes last: January and February belong to the
  // year before.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day within the March-based year, from 0. For 6 November, m becomes 8 and (153 * 8 + 2) / 5 =
  // 245, plus 5 gives 250.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 and doe 135080 give 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> toUnix(const civil& c) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysIn(c.month, c.year)) return std::nullopt;
  // A leap second written as :60 is refused as well.
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  return daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

bool readClock(cursor& r, civil& c) {
  auto h = r.fixed(2);
  if (!h || !r.literal(":")) return false;
  auto m = r.fixed(2);
  if (!m || !r.literal(":")) return false;
  auto s = r.fixed(2);
  if (!s) return false;
  // The fields are stored only when all three were read. The cursor may have moved on a failure,
  // so callers give up rather than try something else on it.
  c.hour = *h;
  c.minute = *m;
  c.second = *s;
  return true;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<int64_t> imfFixdate(std::string_view text) {
  cursor r(text);
  civil c;
  if (!r.oneOf(kDayShort) || !r.literal(", ")) return std::nullopt;
  auto d = r.fixed(2);
  if (!d || !r.literal(" ")) return std::nullopt;
  auto mon = r.oneOf(kMonths);
  if (!mon || !r.literal(" ")) return std::nullopt;
  auto y = r.fixed(4);
  // The text must be used up completely; anything after the zone rules this form out.
  if (!y || !r.literal(" ") || !readClock(r, c) || !r.literal(" GMT") || !r.done()) return std::nullopt;
  c.day = *d;
  c.month = *mon + 1;
  c.year = *y;
  return toUnix(c);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<int64_t> rfc850(std::string_view text) {
  cursor r(text);
  civil c;
  if (!r.oneOf(kDayLong) || !r.literal(", ")) return std::nullopt;
  auto d = r.fixed(2);
  if (!d || !r.literal("-")) return std::nullopt;
  auto mon = r.oneOf(kMonths);
  if (!mon || !r.literal("-")) return std::nullopt;
  auto y = r.fixed(2);
  if (!y || !r.literal(" ") || !readClock(r, c) || !r.literal(" ") || !r.zone() || !r.done())
    return std::nullopt;
  c.day = *d;
  c.month = *mon + 1;
  // Two-digit years from 69 on are the 1900s, the rest the 2000s.
  c.year = *y >= 69 ? 1900 + *y : 2000 + *y;
  return toUnix(c);
}

// Sun Nov  6 08:49:37 1994
std::optional<int64_t> asctimeForm(std::string_view text) {
  cursor r(text);
  civil c;
  if (!r.oneOf(kDayShort) || !r.literal(" ")) return std::nullopt;
  auto mon = r.oneOf(kMonths);
  if (!mon || !r.literal(" ")) return std::nullopt;
  r.literal(" ");  // a one-digit day is padded with a blank
  auto d = r.short2();
  if (!d || !r.literal(" ") || !readClock(r, c) || !r.literal(" ")) return std::nullopt;
  auto y = r.fixed(4);
  if (!y || !r.done()) return std::nullopt;
  c.day = *d;
  c.month = *mon + 1;
  c.year = *y;
  return toUnix(c);
}

}  // namespace

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (auto v = imfFixdate(t)) return v;
  if (auto v = rfc850(t)) return v;
  return asctimeForm(t);
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  int64_t days = unixSeconds / 86400;
  int64_t rem = unixSeconds % 86400;
  // Integer division rounds towards zero, so times before 1970 need a step back: -1 gives day 0
  // and remainder -1, corrected to day -1 and 86399, which is 23:59:59 on 31 December 1969.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  // Inverse of daysFromCivil.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365; otherwise the last day of a leap year
  // would spill into the next.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February. They belong to the
  // next calendar year, which the line below adds.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2);
  int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDayShort[size_t(weekday)], d,
                     kMonths[size_t(m - 1)], y, rem / 3600, rem % 3600 / 60, rem % 60);
}

}  // namespace tessaro::signaling
