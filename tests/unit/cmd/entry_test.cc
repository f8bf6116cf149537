#include "cmd/tessaro/entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "buildinfo/buildinfo.h"
#include "cmd/tessaro/options.h"
#include "env_guard.h"

namespace tessaro::cmd {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Takes over the stream: it is closed here, so the caller must not use it again. The rewind is
// needed because the same stream was just written and stands at its end.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The run modes as seen by the entry: they record what they were given.
int runModesCalls = 0;
Options runModesGot;
Settings settingsGot;
int fakeRunModes(const Options& opts, const Settings& settings) {
  ++runModesCalls;
  runModesGot = opts;
  settingsGot = settings;
  return 42;
}

Outcome run(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status = entryMain(args, fakeRunModes, out, err);
  return {status, readAll(out), readAll(err)};
}

// Help ends with 0, arguments that cannot be parsed end with 2 and the usage text, and option
// texts that parse but are refused during startup end with 1 and one line.
TEST(Entry, ExitsBeforeTheRunModes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // all of standard error
    std::string out;  // all of standard output
  };
  const std::string usage = usageText();
  const std::vector<Case> cases = {
      // Asked-for help is output, not an error.
      {{"-h"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"pairing", "--help"}, 0, "", usage},
      {{"-bogus"}, 2, "未知选项：-bogus\n" + usage, ""},
      {{"pairing", "extra"}, 2, "多余的参数：\"extra\"\n" + usage, ""},
      {{"-port=x"}, 2, "选项 -port 的整数值无效：\"x\"\n" + usage, ""},
      {{"--mem-limit= 5x"}, 1, "无效 --mem-limit 参数：\" 5x\"\n", ""},
      {{"-headless", "-mem-limit", "1.5G"}, 1, "无效 --mem-limit 参数：\"1.5G\"\n", ""},
      {{"-allow-tcp-ports=80,abc"},
       1,
       "无效 --allow-tcp-ports 参数：无效端口号：\"abc\"（需为 1-65535）\n",
       ""},
      {{"-allow-udp-ports", "65536"},
       1,
       "无效 --allow-udp-ports 参数：无效端口号：\"65536\"（需为 1-65535）\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // A new guard for each case, so no variable carries over to the next.
    EnvGuard env;
    runModesCalls = 0;
    Outcome r = run(c.args);
    EXPECT_EQ(runModesCalls, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Entry, BadEnvironmentListsFailLikeOptions) {
  EnvGuard env;
  env.Set("TESSARO_ALLOW_TCP_PORTS", "0");
  // The value came from a variable, yet the message names the option, as both feed the same field.
  Outcome r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "无效 --allow-tcp-ports 参数：无效端口号：\"0\"（需为 1-65535）\n");
}

TEST(Entry, VersionPrintsTheBuildRecordAsOneLine) {
  // The second case shows that -version wins over -selftest.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-selftest", "-version"}}) {
    EnvGuard env;
    env.Set("TESSARO_MEM_LIMIT", "garbage");  // version builds nothing else
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out, buildinfo::RecordJSON() + "\n");
    auto j = base::ParseJSON(r.out);
    ASSERT_TRUE(j.has_value());
    std::vector<std::string> keys;
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"version", "git_commit"};
    // The tag and the build time are left out of the record when empty. The order of these pushes
    // matters, since the keys are compared in the order they were written.
    if (*buildinfo::GitTag) want.push_back("git_tag");
    want.push_back("tree_state");
    if (*buildinfo::BuildTime) want.push_back("build_time");
    EXPECT_EQ(keys, want);
    EXPECT_EQ((*j)["version"], "3.2.0");
  }
}

TEST(Entry, RunModesGetThePreparedOptions) {
  EnvGuard env;
  env.Set("TESSARO_PRESETS", "lan_web ps5");
  runModesCalls = 0;
  Outcome r = run({"-headless", "--allow-udp-ports=9000,53", "-port", "49300"});
  EXPECT_EQ(r.status, 42) << "the run modes decide the exit status";
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(runModesCalls, 1);
  EXPECT_TRUE(runModesGot.headless);
  EXPECT_EQ(runModesGot.port, 49300);
  EXPECT_EQ(settingsGot.relayPort, 49300);
  EXPECT_EQ(settingsGot.servicePresets, (std::vector<std::string>{"lan_web", "ps5"}));
  EXPECT_EQ(settingsGot.extraUDPPorts, (std::vector<uint16_t>{53, 9000}));
  EXPECT_TRUE(settingsGot.extraTCPPorts.empty());
}

TEST(Entry, SelfTestSkipsTheStartupSettings) {
  EnvGuard env;
  env.Set("TESSARO_MEM_LIMIT", "garbage");
  // The same list ends the entry with status 1 in the environment test above; with -selftest it is
  // not looked at.
  env.Set("TESSARO_ALLOW_TCP_PORTS", "0");
  runModesCalls = 0;
  Outcome r = run({"-selftest"});
  EXPECT_EQ(r.status, 42);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(runModesCalls, 1);
  EXPECT_TRUE(runModesGot.selftest);
}

TEST(Entry, StartupFillsListsAndTheLowMemoryCeiling) {
  Options opts;
  opts.presets = "Moonlight; XBOX,moonlight";
  opts.allowTCPPorts = "443,80 80";
  opts.allowUDPPorts = "";
  opts.lowMem = true;
  std::unique_ptr<MemoryCeiling> ceiling;
  std::FILE* err = std::tmpfile();
  Settings settings;
  ASSERT_TRUE(prepareStartup(opts, settings, err, ceiling));
  EXPECT_EQ(readAll(err), "");
  EXPECT_EQ(settings.servicePresets, (std::vector<std::string>{"ps5", "moonlight", "xbox"}));
  EXPECT_EQ(settings.extraTCPPorts, (std::vector<uint16_t>{80, 443}));
  EXPECT_TRUE(settings.extraUDPPorts.empty());
  ASSERT_NE(ceiling, nullptr);
  EXPECT_EQ(ceiling->CeilingBytes(), 50331648);

  Options plain;
  Settings plainSettings;
  std::unique_ptr<MemoryCeiling> none;
  err = std::tmpfile();
  ASSERT_TRUE(prepareStartup(plain, plainSettings, err, none));
  std::fclose(err);
  EXPECT_EQ(none, nullptr) << "no ceiling without low-memory mode or a limit";
  EXPECT_TRUE(plainSettings.servicePresets.empty()) << "no preset text means the option was not given";
}

}  // namespace
}  // namespace tessaro::cmd
