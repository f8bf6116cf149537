// The configuration store on Windows, run under Wine: the roaming
// application-data folder, whole-file replacement over an existing file, and
// the copy kept of an unusable file replacing an older copy.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "profile/config_store.h"
#include "profile/file_io.h"

namespace tessaro::profile {
namespace {

namespace fs = std::filesystem;

// Each test gets an empty root folder, removed again afterwards. SetUp only works out dir_ and
// path_ and creates neither, so a test that needs a file in place beforehand must create dir_
// itself.
class WindowsConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tessaro-store-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root_);
    dir_ = root_ / "Tessaro";
    path_ = (dir_ / "config.json").string();
  }
  void TearDown() override {
    // The error_code overload does not throw, so a folder that cannot be removed does not fail a
    // test that has passed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A missing file and an empty one both come back as "", so this helper cannot tell them apart.
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& path, const std::string& text) {
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the store opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  fs::path root_, dir_;
  std::string path_;
};

TEST_F(WindowsConfigStoreTest, FreshIdentityIsWrittenAndReadBack) {
  std::string id;
  {
    // dir_ does not exist yet, so LoadOrCreate has to make the folder as well as the file. The
    // inner scope ends this store before a second one reads the same path.
    ConfigStore store(path_);
    auto first = store.LoadOrCreate("客厅");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->Secret.size(), 32u);
    EXPECT_EQ(first->Config.Name, "客厅");
    id = first->Config.ID;
  }
  ConfigStore again(path_);
  auto second = again.LoadOrCreate("");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Config.ID, id);
  // Saving replaces the existing file (a plain rename would fail on Windows).
  second->Config.Name = "书房";
  ASSERT_TRUE(again.Save(second->Config));
  ASSERT_TRUE(again.Save(second->Config));
  EXPECT_NE(read(path_).find("书房"), std::string::npos);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(WindowsConfigStoreTest, UnusableFileIsKeptReplacingAnOlderCopy) {
  fs::create_directories(dir_);
  // The older copy has to exist first, so that setting the unusable file aside means overwriting a
  // file.
  write(path_ + ".bad", "an older copy");
  write(path_, "{ not json");
  ConfigStore store(path_);
  auto loaded = store.LoadOrCreate("x");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(read(path_ + ".bad"), "{ not json");
  // The identity handed back must also be the one on disk, or the next start would create another.
  EXPECT_NE(read(path_).find(loaded->Config.ID), std::string::npos);
}

TEST_F(WindowsConfigStoreTest, ReadRefusesDirectoriesAndLargeFiles) {
  fs::create_directories(dir_);
  EXPECT_FALSE(ReadFileBounded(dir_.string(), 100));
  // The limit is inclusive: 101 bytes are refused at 100 and read at 101.
  write(path_, std::string(101, 'x'));
  EXPECT_FALSE(ReadFileBounded(path_, 100));
  auto ok = ReadFileBounded(path_, 101);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 101u);
  EXPECT_FALSE(ReadFileBounded((dir_ / "missing.json").string(), 100));
}

TEST(WindowsConfigDir, RoamingAppDataHoldsTheStore) {
  wchar_t saved[4096] = {};
  DWORD had = GetEnvironmentVariableW(L"APPDATA", saved, 4096);
  // The trailing backslash must not be doubled when the folder name is appended.
  SetEnvironmentVariableW(L"APPDATA", L"C:\\users\\somebody\\AppData\\Roaming\\");
  auto dir = DefaultConfigDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "C:\\users\\somebody\\AppData\\Roaming\\Tessaro");
  // Passing nullptr deletes the variable, so the folder must be found another way. Its location
  // depends on the account, hence only the last 8 characters are compared.
  SetEnvironmentVariableW(L"APPDATA", nullptr);
  dir = DefaultConfigDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_TRUE(dir->size() > 8 && dir->substr(dir->size() - 8) == "\\Tessaro") << *dir;
  SetEnvironmentVariableW(L"APPDATA", had ? saved : nullptr);
}

// A file directly under a drive keeps the separator in its folder, "C:\" and not "C:", because
// "C:" alone means the current directory of that drive.
TEST(WindowsFileIO, DirNameKnowsDrivesAndBothSeparators) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\Users\\a\\config.json", "C:\\Users\\a"},
      {"C:\\config.json", "C:\\"},
      {"C:/Users/a/config.json", "C:/Users/a"},
      {"config.json", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tessaro::profile
