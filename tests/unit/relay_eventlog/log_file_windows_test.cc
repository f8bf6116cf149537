// The relay's log file on Windows: a link planted where the log goes is
// neither written through nor read.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "relay/eventlog/log_file.h"
#include "tests/unit/relay/test_support.h"

namespace tessaro::relay {
namespace {

TEST(LogFileTest, NeverFollowsALinkPlantedAtItsPlace) {
  namespace fs = std::filesystem;
  std::string dir = testing::makeTempDir("relay_log_");
  std::string logs = dir + "/logs";
  std::string path = logs + "/Tessaro.log";
  appendLogLineToFile("first", path);
  EXPECT_EQ(readLogFile(path).value_or(""), "first\n");

  std::string victim = dir + "/victim";
  for (size_t size : {size_t(10), size_t(600 * 1024)}) {
    {
      std::ofstream f(victim, std::ios::binary | std::ios::trunc);
      f << std::string(size, 'v');
    }
    fs::remove(path);
    if (!CreateSymbolicLinkW(fs::path(path).wstring().c_str(), fs::path(victim).wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
      DWORD err = GetLastError();
      fs::remove_all(dir);
      GTEST_SKIP() << "no symbolic link can be made here: error " << err;
    }
    // Wine reports success and makes no link.
    DWORD attrs = GetFileAttributesW(fs::path(path).wstring().c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      fs::remove_all(dir);
      GTEST_SKIP() << "the system made no link";
    }
    EXPECT_EQ(appendLogLineToFile("planted", path), kLogFileIsLinkText);
    EXPECT_EQ(fs::file_size(victim), size);
    EXPECT_FALSE(readLogFile(path).has_value());
  }
  fs::remove(path);
  EXPECT_EQ(appendLogLineToFile("back", path), "");
  EXPECT_EQ(readLogFile(path).value_or(""), "back\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaro::relay
