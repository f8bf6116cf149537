/*
 * Checks the parsing of a memory limit, the ceiling that trims when resident memory passes it, and
 * the reading of the RssAnon line in a status text. Parsing and status reading are tables of text
 * and expected number. The ceiling test replaces the real measuring and trimming with hooks that
 * run while the test waits on a queue, hence the atomic counters.
 */
#include "cmd/tessaro/memlimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/wake_queue.h"

namespace tessaro::cmd {
namespace {

TEST(MemLimit, Syntax) {
  struct Case {
    std::string text;
    bool lowMem;
    bool ok;
    // False with ok true means that no limit was asked for, which is not an error.
    bool present;
    int64_t bytes;
  };
  // K, M and G and their iB forms count in powers of 1024, KB, MB and GB in powers of 1000: 48MiB
  // is 50331648, 3MB is 3000000. The low-memory default only fills in for blank text. 8589934591G
  // is 2^63 - 2^30 and still fits; one more G does not.
  const std::vector<Case> cases = {
      {"64M", false, true, true, 64 << 20},
      {"1000KB", false, true, true, 1000000},
      {"", true, true, true, 50331648},
      {"  ", true, true, true, 50331648},
      {"", false, true, false, 0},
      {"48MiB", false, true, true, 50331648},
      {"512k", false, true, true, 524288},
      {"2kib", false, true, true, 2048},
      {"3MB", false, true, true, 3000000},
      {"1G", false, true, true, int64_t(1) << 30},
      {"2GB", false, true, true, 2000000000},
      {"1GiB", false, true, true, int64_t(1) << 30},
      {" 64 M ", false, true, true, 64 << 20},
      {"4096", false, true, true, 4096},
      {"+8M", false, true, true, 8 << 20},
      {"64M", true, true, true, 64 << 20},
      {"8589934591G", false, true, true, int64_t(8589934591) << 30},
      {"1.5G", false, false, false, 0},
      {"100B", false, false, false, 0},
      {"0", false, false, false, 0},
      {"0M", false, false, false, 0},
      {"-5M", false, false, false, 0},
      {"M", false, false, false, 0},
      {"MiBMiB", false, false, false, 0},
      {"8589934592G", false, false, false, 0},  // past 2^63 bytes
      {"99999999999999999999", false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseMemLimitBytes(c.text, c.lowMem);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "\"" + c.text + "\"");
      continue;
    }
    EXPECT_EQ(got->present, c.present);
    EXPECT_EQ(got->bytes, c.bytes);
  }
}

TEST(MemLimit, ErrorShowsTheTextAsWritten) {
  auto got = parseMemLimitBytes(" 5x", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "\" 5x\"");
  // Low-memory mode does not hide bad text behind its default.
  auto tab = parseMemLimitBytes("x\t\"", true);
  ASSERT_FALSE(tab.has_value());
  EXPECT_EQ(tab.error().Message(), R"("x\t\"")");
}

TEST(MemoryCeiling, TrimsOnlyWhileResidentMemoryIsAbove) {
  constexpr int64_t kCeiling = 1000;
  // Resident readings in order; the ceiling must trim exactly for the ones above it.
  const std::vector<int64_t> readings = {10, 999, 1000, 1001, 20, 5000};
  std::atomic<size_t> next{0};
  std::atomic<int> trims{0};
  std::atomic<int> trimsAtLastReading{-1};
  base::WakeQueue done;

  MemoryCeiling::Hooks hooks;
  hooks.interval = std::chrono::milliseconds(1);
  hooks.resident = [&]() -> int64_t {
    size_t i = next.fetch_add(1);
    // The ceiling asks for a seventh reading only after it has dealt with the six listed, so the
    // count taken here is complete.
    if (i == readings.size()) {
      trimsAtLastReading = trims.load();
      done.Signal();
    }
    // Later readings are 0, below the ceiling, so they cause no trim.
    return i < readings.size() ? readings[i] : 0;
  };
  hooks.trim = [&] { trims.fetch_add(1); };
  {
    MemoryCeiling ceiling(kCeiling, hooks);
    EXPECT_EQ(ceiling.CeilingBytes(), kCeiling);
    ASSERT_TRUE(done.Take(*base::Context::Background(), std::chrono::seconds(10)));
  }
  // Only 1001 and 5000 are above 1000; the reading equal to the ceiling does not count.
  EXPECT_EQ(trimsAtLastReading.load(), 2);
}

// The figure is in kB of 1024 bytes, so 6120 kB gives 6266880. A missing line, another unit, a
// negative number or a word gives -1, which keeps "unknown" apart from a real 0.
TEST(MemoryCeiling, StatusLine) {
  struct Case {
    std::string status;
    int64_t bytes;
  };
  const std::vector<Case> cases = {
      {"Name:\ttessaro\nVmRSS:\t   56000 kB\nRssAnon:\t    6120 kB\nRssFile:\t   49880 kB\n", 6120 * 1024},
      {"RssAnon:\t0 kB", 0},
      {"VmRSS:\t56000 kB\nRssFile:\t100 kB\n", -1},
      {"RssAnon:\t12 MB\n", -1},
      {"RssAnon:\t-4 kB\n", -1},
      {"RssAnon:\tlots kB\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStatusRssAnon(c.status), c.bytes) << c.status;
}

}  // namespace
}  // namespace tessaro::cmd
