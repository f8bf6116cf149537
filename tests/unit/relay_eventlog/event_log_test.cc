// The run log through its own interface: the ring, the file it may or may
// not write, the mirror, and the file's size cap.
#include "relay/eventlog/event_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "relay/eventlog/log_file.h"
#include "tests/unit/relay/test_support.h"

namespace tessaro::relay {
namespace {

using testing::messageText;

TEST(EventLogTest, RingKeepsTheNewest240LinesStampedWithTheClock) {
  EventLog log("", true, nullptr);
  for (int i = 1; i <= 241; ++i) log.Append(fmt::format("line {}", i));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 240u);
  EXPECT_EQ(messageText(lines.front()), "line 2");
  EXPECT_EQ(messageText(lines.back()), "line 241");
  // "HH:MM:SS message"
  EXPECT_EQ(lines.back().size(), 9 + std::string("line 241").size());
  EXPECT_EQ(lines.back()[2], ':');
  EXPECT_EQ(lines.back()[8], ' ');
  EXPECT_FALSE(log.FileText().has_value());
}

TEST(EventLogTest, FileAndMirrorSeeEveryLineUnlessTheFileIsKeptOut) {
  std::string dir = testing::makeTempDir("relay_log_");
  for (bool writeFile : {true, false}) {
    std::string path = dir + (writeFile ? "/on" : "/off") + "/Tessaro.log";
    std::vector<std::string> mirrored;
    EventLog log(path, writeFile, [&](const LogEntry& entry) { mirrored.push_back(entry.line); });
    log.Append("one");
    log.Append("two");
    EXPECT_EQ(mirrored, log.Lines()) << writeFile;
    EXPECT_EQ(log.FilePath(), path);
    if (writeFile) {
      EXPECT_EQ(log.FileText().value_or(""), mirrored[0] + "\n" + mirrored[1] + "\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_FALSE(log.FileText().has_value());
    }
  }
  std::filesystem::remove_all(dir);
}

// A log file that takes no lines is said once on standard error and kept as
// the log's file problem until the file takes lines again.
TEST(EventLogTest, AFileThatTakesNoLinesIsSaidOnce) {
  std::string dir = testing::makeTempDir("relay_log_");
  std::string path = dir + "/logs/Tessaro.log";
  std::filesystem::create_directories(path);  // a directory where the file goes
  EventLog log(path, true, nullptr);
  EXPECT_EQ(log.FileProblem(), "");
  std::string problem =
      fmt::format("日志文件 {} 无法写入（{}），日志只保留在内存中", path, kLogFileNotRegularText);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(log.Append("one"));
  EXPECT_FALSE(log.Append("two"));
  EXPECT_FALSE(log.Append("three"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), problem + "\n");
  EXPECT_EQ(log.FileProblem(), problem);
  EXPECT_EQ(log.Lines().size(), 3u);

  std::filesystem::remove(path);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(log.Append("four"));
  EXPECT_FALSE(log.Append("five"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log.FileProblem(), "");
  auto lines = log.Lines();
  EXPECT_EQ(log.FileText().value_or(""), lines[3] + "\n" + lines[4] + "\n");
  std::filesystem::remove_all(dir);
}

TEST(LogFileTest, FileOverTheCapIsCutToItsTail) {
  std::string dir = testing::makeTempDir("relay_log_");
  std::string path = dir + "/sub/Tessaro.log";
  struct Case {
    size_t size;
    size_t expectBefore;
  } cases[] = {{524288, 524288}, {524289, 262144}};
  for (const auto& c : cases) {
    std::filesystem::create_directories(dir + "/sub");
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::string data(c.size, 'a');
      data[c.size - 1] = 'z';
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
    appendLogLineToFile("next", path);
    auto size = std::filesystem::file_size(path);
    EXPECT_EQ(size, c.expectBefore + 5) << c.size;
    std::filesystem::remove(path);
  }
  appendLogLineToFile("first", path);
  EXPECT_EQ(std::filesystem::file_size(path), 6u);
  std::filesystem::remove_all(dir);
}

// The journal stamps lines itself and reads the priority off their front; a
// terminal or file gets the stamped line as the ring holds it.
TEST(EventLogTest, TheMirrorGetsTheLevelAndTheJournalItsPriorityWithoutAStamp) {
  std::vector<LogEntry> mirrored;
  EventLog log("", true, [&](const LogEntry& entry) { mirrored.push_back(entry); });
  log.Append("启动失败：端口被占用", LogLevel::Error);
  log.Append("路由器端口映射失败：无应答", LogLevel::Warning);
  log.Append("家庭直连服务已启动");
  log.Append("第一行\n第二行", LogLevel::Warning);
  ASSERT_EQ(mirrored.size(), 4u);
  const std::string want[] = {"<3>启动失败：端口被占用", "<4>路由器端口映射失败：无应答",
                              "<6>家庭直连服务已启动", "<4>第一行\n<4>第二行"};
  auto ring = log.Lines();
  for (size_t i = 0; i < mirrored.size(); ++i) {
    EXPECT_EQ(MirrorLine(mirrored[i], true), want[i]);
    EXPECT_EQ(MirrorLine(mirrored[i], false), ring[i]);
    EXPECT_EQ(mirrored[i].line, ring[i]);
  }
  EXPECT_EQ(mirrored[0].level, LogLevel::Error);
  EXPECT_EQ(messageText(ring[2]), "家庭直连服务已启动");
}

// With a mirror (the journal, in a service), the file's trouble is a warning
// there, once, and nothing else goes to standard error.
TEST(EventLogTest, AFileThatTakesNoLinesIsAWarningOnTheMirror) {
  std::string dir = testing::makeTempDir("relay_log_");
  std::string path = dir + "/logs/Tessaro.log";
  std::filesystem::create_directories(path);  // a directory where the file goes
  std::vector<LogEntry> mirrored;
  EventLog log(path, true, [&](const LogEntry& entry) { mirrored.push_back(entry); });
  ::testing::internal::CaptureStderr();
  log.Append("one");
  log.Append("two");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(mirrored.size(), 3u);
  EXPECT_EQ(MirrorLine(mirrored[0], true), "<4>" + log.FileProblem());
  EXPECT_EQ(messageText(mirrored[1].line), "one");
  EXPECT_EQ(messageText(mirrored[2].line), "two");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessaro::relay
