// The Windows forms of the entry's own pieces, under Wine: termination
// requests through the session-end window and the console handler, process
// liveness and the parent watchdog's reading, the ready file and the private
// temporary directory with non-ASCII names, and the memory figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cmd/tessaro/memlimit.h"
#include "cmd/tessaro/process.h"
#include "cmd/tessaro/ready_file.h"
#include "cmd/tessaro/termination.h"
#include "cmd/tessaro/watchdog.h"
#include "platform/wide_windows.h"

namespace tessaro::cmd {
namespace {

using namespace std::chrono_literals;
using platform::Widen;

bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

HWND sessionEndWindow() {
  std::wstring cls = Widen(kSessionEndWindowClass);
  return FindWindowW(cls.c_str(), nullptr);
}

TEST(TerminationSignals, CloseAndSessionEndReachTheStop) {
  struct Case {
    const char* what;
    UINT msg;
    WPARAM wp;
    int stops;  // requests that reach the stop
  };
  const std::vector<Case> cases = {
      {"close request (taskkill)", WM_CLOSE, 0, 1},
      {"session ends", WM_ENDSESSION, TRUE, 1},
      {"session end called off", WM_ENDSESSION, FALSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> stops{0};
    {
      TerminationSignals signals([&] { ++stops; });
      HWND w = sessionEndWindow();
      ASSERT_NE(w, nullptr);
      // A query for the session's end is granted.
      EXPECT_EQ(SendMessageW(w, WM_QUERYENDSESSION, 0, 0), TRUE);
      // The end of the session is answered only once the ordered stop has
      // run; sent from another thread, it waits here for the destruction.
      auto answered = std::async(std::launch::async, [&] { return SendMessageW(w, c.msg, c.wp, 0); });
      EXPECT_TRUE(eventually([&] { return stops.load() == c.stops; }));
      if (c.msg == WM_ENDSESSION && c.wp) {
        EXPECT_EQ(answered.wait_for(200ms), std::future_status::timeout);
      } else {
        answered.wait();
      }
      EXPECT_EQ(signals.Received(), c.stops > 0 ? SIGTERM : 0);
    }
    EXPECT_EQ(stops.load(), c.stops);
    // Gone with its object.
    EXPECT_TRUE(eventually([] { return sessionEndWindow() == nullptr; }));
  }
}

TEST(TerminationSignals, ConsoleBreakReachesTheStop) {
  std::atomic<int> stops{0};
  TerminationSignals signals([&] { ++stops; });
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) GTEST_SKIP() << "no console to send Ctrl+Break to";
  if (!eventually([&] { return stops.load() == 1; })) GTEST_SKIP() << "this console delivers no Ctrl+Break";
  EXPECT_EQ(signals.Received(), SIGBREAK);
}

// A child process of this test program that ends when told: its own copy
// waits for a line on standard input.
struct childProcess {
  PROCESS_INFORMATION pi{};
  HANDLE input = nullptr;

  bool Start() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    if (!CreatePipe(&readEnd, &input, &sa, 0)) return false;
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_filter=ProcessHelper.WaitsForALine";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = readEnd;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    SetEnvironmentVariableW(L"TESSARO_TEST_PROCESS_HELPER", L"1");
    BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"TESSARO_TEST_PROCESS_HELPER", nullptr);
    CloseHandle(readEnd);
    return ok != 0;
  }
  void End() {
    DWORD n = 0;
    WriteFile(input, "x\n", 2, &n, nullptr);
    CloseHandle(input);
    input = nullptr;
    WaitForSingleObject(pi.hProcess, 20000);
  }
  ~childProcess() {
    if (input != nullptr) CloseHandle(input);
    if (pi.hProcess != nullptr) {
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
};

TEST(ProcessHelper, WaitsForALine) {
  if (GetEnvironmentVariableW(L"TESSARO_TEST_PROCESS_HELPER", nullptr, 0) == 0) GTEST_SKIP() << "helper";
  // Tells the test who its parent is.
  wchar_t report[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"TESSARO_TEST_PARENT_FILE", report, MAX_PATH) > 0) {
    std::string id = std::to_string(parentProcessID());
    HANDLE f = CreateFileW(report, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(f, id.data(), DWORD(id.size()), &written, nullptr);
    CloseHandle(f);
  }
  char c = 0;
  DWORD n = 0;
  ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr);
}

TEST(Process, LivenessAndTheWatchdogsReadingFollowAChildsEnd) {
  EXPECT_EQ(currentProcessID(), int64_t(GetCurrentProcessId()));
  EXPECT_TRUE(processAlive(currentProcessID()));
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));

  childProcess child;
  ASSERT_TRUE(child.Start());
  int64_t pid = int64_t(child.pi.dwProcessId);
  EXPECT_TRUE(processAlive(pid));
  auto reading = parentReading(pid);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading(), pid);
  // The watchdog of a process started by this one fires once it ends.
  std::atomic<int> fired{0};
  auto wd = startParentWatchdog(
      pid, [&] { ++fired; }, 5ms);
  ASSERT_NE(wd, nullptr);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 0);
  child.End();
  EXPECT_EQ(reading(), 0);
  EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
  // The test still holds a handle to it; ended is ended all the same.
  EXPECT_FALSE(processAlive(pid));
}

TEST(Process, TheParentIsTheProgramThatStartedThisOne) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::wstring report = std::wstring(tmp) + L"tessaro-parent-" + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(report.c_str());
  SetEnvironmentVariableW(L"TESSARO_TEST_PARENT_FILE", report.c_str());
  childProcess child;
  bool started = child.Start();
  SetEnvironmentVariableW(L"TESSARO_TEST_PARENT_FILE", nullptr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([&] { return readSmallFile(platform::Narrow(report), 64).value_or("") != ""; }));
  child.End();
  EXPECT_EQ(readSmallFile(platform::Narrow(report), 64).value_or(""), std::to_string(currentProcessID()));
  DeleteFileW(report.c_str());
}

TEST(Process, ArgumentsComeAsUTF8) {
  // The C runtime's argv is in the ANSI code page; the wide command line is not.
  std::vector<std::string> args = programArguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  for (const std::string& a : args) EXPECT_EQ(platform::Widen(a).empty(), a.empty()) << a;
}

TEST(Process, TemporaryDirectoryFilesAndReadyFileWithNonASCIINames) {
  auto dir = makePrivateTempDir("tessaro-测试-");
  ASSERT_TRUE(dir) << dir.error().Message();
  std::filesystem::path wide(Widen(*dir));
  EXPECT_TRUE(std::filesystem::is_directory(wide));
  EXPECT_NE(wide.filename().wstring().find(L"tessaro-测试-"), std::wstring::npos);
  auto other = makePrivateTempDir("tessaro-测试-");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *dir);
  removeTree(*other);

  std::string ready = joinPath(joinPath(*dir, "新目录"), "ready.json");
  auto written = writeReadyFile(ready, "http://127.0.0.1:5000/?token=abc", "abc", 5000);
  ASSERT_TRUE(written) << written.error().Message();
  auto text = readSmallFile(ready, 1 << 16);
  ASSERT_TRUE(text) << text.error().Message();
  auto j = base::ParseJSON(*text);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["pid"].get<int64_t>(), currentProcessID());
  auto record = readReadyFile(ready);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->port, 5000);
  EXPECT_EQ(record->token, "abc");
  // The record names this process by its creation time too; the same ID
  // with another time is a process that has ended.
  EXPECT_NE(record->started, 0u);
  EXPECT_EQ(record->started, processStartTime(currentProcessID()));
  EXPECT_TRUE(recordedProcessRuns(*record));
  ReadyRecord ended = *record;
  ended.started += 1;
  EXPECT_FALSE(recordedProcessRuns(ended));
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(Widen(ready)).parent_path())) {
    EXPECT_EQ(e.path().filename().wstring().rfind(Widen(kReadyTempPrefix), 0), std::wstring::npos);
  }
  // Only this process's own record is removed.
  removeReadyFile(ready);
  EXPECT_FALSE(readSmallFile(ready, 16));
  ASSERT_TRUE(writeReadyFile(ready, "http://x/", "t", 1));
  std::string foreign = "{\"url\":\"http://x/\",\"token\":\"t\",\"port\":1,\"pid\":1}";
  HANDLE h = CreateFileW(Widen(ready).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(h, foreign.data(), DWORD(foreign.size()), &n, nullptr);
  CloseHandle(h);
  removeReadyFile(ready);
  EXPECT_TRUE(readSmallFile(ready, 1 << 16));

  removeTree(*dir);
  EXPECT_FALSE(std::filesystem::exists(wide));
}

TEST(MemoryCeiling, PrivateBytesFollowCommittedMemoryAndTrimmingRuns) {
  constexpr size_t kSize = size_t(16) << 20;
  int64_t before = programResidentBytes();
  ASSERT_GT(before, 0);
  void* block = VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kSize);
  int64_t with = programResidentBytes();
  EXPECT_GT(with - before, int64_t(12) << 20);
  VirtualFree(block, 0, MEM_RELEASE);
  EXPECT_LT(programResidentBytes() - before, int64_t(4) << 20);
  // Freed heap memory can be handed back without harm.
  std::vector<char*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(new char[64 * 1024]);
  for (char* b : blocks) delete[] b;
  trimHeap();
}

}  // namespace
}  // namespace tessaro::cmd
