// The relay's log file on Linux: the modes it gives and keeps, and links it
// never follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "relay/eventlog/log_file.h"
#include "tests/unit/relay/test_support.h"

namespace tessaro::relay {
namespace {

TEST(LogFileTest, NeverFollowsASymlinkAndKeepsTheModesItFinds) {
  namespace fs = std::filesystem;
  std::string dir = testing::makeTempDir("relay_log_");
  std::string logs = dir + "/logs";
  std::string path = logs + "/Tessaro.log";

  // A new file and directory are private.
  appendLogLineToFile("first", path);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms(0700));

  // Modes an administrator set stay, through appends and a trim.
  fs::permissions(logs, fs::perms(0750));
  fs::permissions(path, fs::perms(0640));
  appendLogLineToFile("second", path);
  fs::resize_file(path, 600 * 1024);
  appendLogLineToFile("after trim", path);
  EXPECT_EQ(fs::file_size(path), 256u * 1024 + 11);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms(0750));

  // A planted symlink is neither appended to nor truncated, and not read.
  std::string victim = dir + "/victim";
  for (size_t size : {size_t(10), size_t(600 * 1024)}) {
    {
      std::ofstream f(victim, std::ios::binary | std::ios::trunc);
      f << std::string(size, 'v');
    }
    fs::remove(path);
    fs::create_symlink(victim, path);
    appendLogLineToFile("planted", path);
    EXPECT_EQ(fs::file_size(victim), size);
    EXPECT_FALSE(readLogFile(path).has_value());
  }
  fs::remove(path);
  appendLogLineToFile("back", path);
  EXPECT_EQ(readLogFile(path).value_or(""), "back\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaro::relay
