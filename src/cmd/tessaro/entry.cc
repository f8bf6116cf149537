#include "cmd/tessaro/entry.h"

#include <fmt/format.h>

#include "buildinfo/buildinfo.h"

namespace tessaro::cmd {

namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace

bool prepareStartup(const Options& opts, Settings& settings, std::FILE* err,
                    std::unique_ptr<MemoryCeiling>& ceiling) {
  if (opts.lowMem) applyLowMemoryAllocator();
  auto limit = parseMemLimitBytes(opts.memLimit, opts.lowMem);
  if (!limit) {
    fmt::print(err, "无效 --mem-limit 参数：{}\n", limit.error());
    return false;
  }
  if (limit->present) ceiling = std::make_unique<MemoryCeiling>(limit->bytes);

  if (auto lists = parseServiceLists(opts, settings); !lists) {
    fmt::print(err, "{}\n", lists.error());
    return false;
  }
  return true;
}

int entryMain(const std::vector<std::string>& args, RunModesFunc runModes, std::FILE* out, std::FILE* err) {
  auto parsed = parseOptions(args);
  if (!parsed) {
    fmt::print(err, "{}\n{}", parsed.error(), usageText());
    return kExitUsage;
  }
  if (parsed->help) {
    fmt::print(out, "{}", usageText());
    std::fflush(out);
    return kExitOK;
  }
  Options& opts = parsed->options;
  if (opts.version) {
    fmt::print(out, "{}\n", buildinfo::RecordJSON());
    std::fflush(out);
    return kExitOK;
  }
  Settings settings = normaliseOptions(opts);
  // The self-test builds its own throw-away relay and skips the memory
  // settings and service lists; so does the pairing command, which only asks
  // the running one.
  if (opts.selftest || opts.pairing) return runModes(opts, settings);

  std::unique_ptr<MemoryCeiling> ceiling;
  if (!prepareStartup(opts, settings, err, ceiling)) return kExitFailure;
  return runModes(opts, settings);
}

}  // namespace tessaro::cmd
