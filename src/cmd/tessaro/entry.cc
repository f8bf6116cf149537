/*
 * Parses the command line, answers help and version itself, and hands the remaining requests to
 * the run modes it was given. Self-test and pairing go there directly; a normal run first has its
 * memory settings and lists prepared. A usage error exits with 2, an unusable start-up value with
 * 1.
 */
#include "cmd/tessaro/entry.h"

#include <fmt/format.h>

#include "buildinfo/buildinfo.h"
#include "profile/presets.h"

namespace tessaro::cmd {

namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace

bool prepareStartup(Options& opts, std::FILE* err, std::unique_ptr<MemoryCeiling>& ceiling) {
  // Comes first so that the allocator is tuned before the lists are parsed and before the ceiling
  // starts its thread.
  if (opts.lowMem) applyLowMemoryAllocator();
  auto limit = parseMemLimitBytes(opts.memLimit, opts.lowMem);
  if (!limit) {
    fmt::print(err, "无效 --mem-limit 参数：{}\n", limit.error());
    return false;
  }
  if (limit->present) ceiling = std::make_unique<MemoryCeiling>(limit->bytes);

  auto tcp = profile::ParseCSVPortList(opts.allowTCPPorts);
  if (!tcp) {
    fmt::print(err, "无效 --allow-tcp-ports 参数：{}\n", tcp.error());
    return false;
  }
  auto udp = profile::ParseCSVPortList(opts.allowUDPPorts);
  if (!udp) {
    fmt::print(err, "无效 --allow-udp-ports 参数：{}\n", udp.error());
    return false;
  }
  // Stored only after both lists have parsed, so a bad UDP list leaves the TCP ports in `opts`
  // untouched too.
  opts.extraTCPPorts = std::move(*tcp);
  opts.extraUDPPorts = std::move(*udp);
  opts.servicePresets = profile::ParseCSVPresets(opts.presets);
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
  // The self-test builds its own throw-away relay and skips the start-up
  // settings; so does the pairing command, which only asks the running one.
  if (opts.selftest || opts.pairing) return runModes(opts);

  // Lives in this frame so that the ceiling keeps working throughout runModes and its thread is
  // joined on return.
  std::unique_ptr<MemoryCeiling> ceiling;
  if (!prepareStartup(opts, err, ceiling)) return kExitFailure;
  return runModes(opts);
}

}  // namespace tessaro::cmd
