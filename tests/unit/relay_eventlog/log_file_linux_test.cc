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
  EXPECT_EQ(appendLogLineToFile("first", path), "");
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
    EXPECT_EQ(appendLogLineToFile("planted", path), kLogFileIsLinkText);
    EXPECT_EQ(fs::file_size(victim), size);
    EXPECT_FALSE(readLogFile(path).has_value());
  }
  fs::remove(path);
  EXPECT_EQ(appendLogLineToFile("back", path), "");
  EXPECT_EQ(readLogFile(path).value_or(""), "back\n");

  // A log directory that is itself a link is not followed: nothing lands in
  // the folder it leads to. A link further up the path is followed.
  std::string elsewhere = dir + "/elsewhere";
  fs::create_directory(elsewhere);
  fs::remove_all(logs);
  fs::create_directory_symlink(elsewhere, logs);
  EXPECT_EQ(appendLogLineToFile("planted", path), kLogDirIsLinkText);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(logs);
  fs::create_directory_symlink(dir, dir + "/up");
  EXPECT_EQ(appendLogLineToFile("through a parent link", dir + "/up/logs/Tessaro.log"), "");
  EXPECT_EQ(readLogFile(path).value_or(""), "through a parent link\n");

  // Not a regular file; a directory that cannot be made.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(appendLogLineToFile("x", path), kLogFileNotRegularText);
  std::ofstream(dir + "/file") << "x";
  EXPECT_NE(appendLogLineToFile("x", dir + "/file/logs/Tessaro.log"), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaro::relay
