#include "cmd/tessaro/ready_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/tessaro/process.h"

namespace tessaro::cmd {
namespace {

namespace fs = std::filesystem;

class ReadyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to the literal.
    char tmpl[] = "/tmp/tessaro-ready-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The umask belongs to the whole process, so the old one is kept for TearDown. Under 022 an
    // ordinary 0666 create gives 0644 and a 0777 mkdir gives 0755, so the 0600 and 0700 expected
    // below have to come from the writer itself.
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    fs::remove_all(dir_);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // Drops the file type but keeps set-uid, set-gid and sticky, so an unexpected special bit
    // fails the comparison too.
    return st.st_mode & 07777;
  }
  // Names in `d` that start with the temporary prefix.
  static std::vector<std::string> leftovers(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) {
      std::string name = e.path().filename().string();
      if (name.rfind(kReadyTempPrefix, 0) == 0) out.push_back(name);
    }
    return out;
  }

  fs::path dir_;
  mode_t oldMask_ = 0;
};

TEST_F(ReadyFileTest, WritesTheRecordIntoNewDirectories) {
  fs::path path = dir_ / "a" / "b" / "ready.json";
  ASSERT_TRUE(writeReadyFile(path, "http://127.0.0.1:4711/?token=t0k", "t0k", 4711));

  std::string text = read(path);
  EXPECT_NE(text.back(), '\n') << "compact, without a trailing newline";
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j.has_value()) << text;
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "token", "port", "pid", "started"}));
  EXPECT_EQ((*j)["url"], "http://127.0.0.1:4711/?token=t0k");
  EXPECT_EQ((*j)["token"], "t0k");
  EXPECT_EQ((*j)["port"], 4711);
  EXPECT_EQ((*j)["pid"], getpid());
  EXPECT_EQ((*j)["started"], processStartTime(getpid()));

  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0700u);
  EXPECT_TRUE(leftovers(dir_ / "a" / "b").empty());
}

// A record names a process by its ID and its start time: a record left by a
// process that ended names no process, even when a later one has its ID.
TEST_F(ReadyFileTest, TheRecordedProcessRunsOnlyWhileItIsTheSameProcess) {
  fs::path path = dir_ / "console.json";
  ASSERT_TRUE(writeReadyFile(path, "http://127.0.0.1:4711/", "", 4711));
  auto mine = readReadyFile(path);
  ASSERT_TRUE(mine.has_value());
  ASSERT_NE(mine->started, 0u);
  EXPECT_EQ(processStartTime(getpid()), mine->started);

  // A child that has ended: its ID names nobody.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);

  struct Case {
    const char* what;
    int64_t pid;
    uint64_t started;
    bool runs;
  } cases[] = {
      {"this process", getpid(), mine->started, true},
      {"this process's ID with another start", getpid(), mine->started + 1, false},
      {"this process's ID in a record without a start", getpid(), 0, true},
      {"a process that ended", child, mine->started, false},
  };
  for (const auto& c : cases) {
    ReadyRecord r = *mine;
    r.pid = c.pid;
    r.started = c.started;
    EXPECT_EQ(recordedProcessRuns(r), c.runs) << c.what;
  }
  // Another process has a start time of its own.
  EXPECT_NE(processStartTime(1), 0u);
  EXPECT_EQ(processStartTime(child), 0u);
}

TEST_F(ReadyFileTest, ReplacesAnOlderFileAndKeepsExistingDirectoryModes) {
  fs::path path = dir_ / "ready.json";
  std::ofstream(path) << "old content that is much longer than the new record would ever be";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(writeReadyFile(path, "u", "", 1));
  EXPECT_EQ(read(path), R"({"url":"u","token":"","port":1,"pid":)" + std::to_string(getpid()) +
                            R"(,"started":)" + std::to_string(processStartTime(getpid())) + "}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_), 0755u);
  EXPECT_TRUE(leftovers(dir_).empty());
}

TEST_F(ReadyFileTest, PathWithoutDirectoryWritesIntoTheCurrentDirectory) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto st = writeReadyFile("ready.json", "u", "t", 2);
  // The working directory is shared by the whole process, so it is put back before the first
  // assertion that can leave the test.
  fs::current_path(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::exists(dir_ / "ready.json"));
  EXPECT_TRUE(leftovers(dir_).empty());
}

TEST_F(ReadyFileTest, FailureLeavesNothingBehind) {
  // The target is a non-empty directory: the rename fails after the temporary
  // file was complete.
  fs::path taken = dir_ / "taken";
  fs::create_directory(taken);
  std::ofstream(taken / "keep") << "x";
  auto st = writeReadyFile(taken, "u", "t", 3);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find(taken.string()), std::string::npos) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_EQ(read(taken / "keep"), "x");
  EXPECT_TRUE(leftovers(dir_).empty());

  // A parent that is a file cannot become a directory.
  std::ofstream(dir_ / "plain") << "file";
  auto nested = writeReadyFile(dir_ / "plain" / "sub" / "ready.json", "u", "t", 3);
  ASSERT_FALSE(nested);
  EXPECT_EQ(read(dir_ / "plain"), "file");
  EXPECT_TRUE(leftovers(dir_).empty());
}

}  // namespace
}  // namespace tessaro::cmd
