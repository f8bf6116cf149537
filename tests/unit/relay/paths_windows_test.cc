// The relay's files on Windows below folders whose names lie outside the
// ANSI code page (a Chinese user name): the configuration and the log land
// where they belong, and nothing lands under a garbled twin of the name.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/wide_windows.h"
#include "relay/eventlog/log_file.h"
#include "relay/relay_server.h"
#include "test_support.h"

namespace tessaro::relay {
namespace {

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring* value) : name_(name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      old_.resize(n);
      old_.resize(GetEnvironmentVariableW(name, old_.data(), n));
      had_ = true;
    }
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }

 private:
  std::wstring name_, old_;
  bool had_ = false;
};

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The names below the test's folder, to see that nothing landed under a
// garbled name beside the right one.
std::vector<std::wstring> namesIn(const std::wstring& dir) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") out.push_back(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WindowsPaths, FoldersOutsideTheANSICodePageKeepTheConfigurationAndTheLog) {
  namespace fs = std::filesystem;
  const std::wstring root = fs::path(testing::makeTempDir("relay_paths_")).wstring();
  const std::wstring roaming = root + L"\\用户 数据";
  const std::wstring local = root + L"\\本地 数据";
  const std::wstring chosen = root + L"\\日志 目录";
  struct Case {
    const char* what;
    std::string logDir;  // given to the relay; empty: the default below LOCALAPPDATA
    std::wstring logFile;
  };
  const Case cases[] = {
      {"default folders", "", local + L"\\Tessaro\\Logs\\Tessaro.log"},
      {"a log folder of the user's choice", platform::Narrow(chosen), chosen + L"\\Tessaro.log"},
  };
  ScopedEnv appData(L"APPDATA", &roaming);
  ScopedEnv localAppData(L"LOCALAPPDATA", &local);
  ScopedEnv logEnv(L"TESSARO_LOG_DIR", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayServerOptions o;
    o.LogDir = c.logDir;
    o.BindLoopbackOnly = true;
    o.DisableSideEffects = true;
    auto relay = NewRelayServer(std::move(o));
    ASSERT_TRUE(relay.has_value()) << relay.error().Message();
    EXPECT_TRUE(isFile(roaming + L"\\Tessaro\\config.json"));
    // The relay reads its log back from where it writes it: a line put
    // there shows in the export.
    std::string dir = platform::Narrow(fs::path(c.logFile).parent_path().wstring());
    ASSERT_TRUE(platform::MkdirAll(dir, 0700).has_value());
    appendLogLineToFile("你好，日志", platform::Narrow(c.logFile));
    ASSERT_TRUE(isFile(c.logFile));
    EXPECT_NE((*relay)->ExportLogText().find("你好，日志"), std::string::npos);
  }
  EXPECT_EQ(namesIn(root), (std::vector<std::wstring>{L"日志 目录", L"本地 数据", L"用户 数据"}));
  EXPECT_EQ(namesIn(roaming + L"\\Tessaro"), std::vector<std::wstring>{L"config.json"});
  fs::remove_all(fs::path(root));
}

}  // namespace
}  // namespace tessaro::relay
