// The Windows forms of the platform layer, run under Wine: the Run key, the
// named-mutex guard, the application-data folders, file replacement, the
// execution state and the shell's "open".
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/autostart.h"
#include "platform/device_name.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/keep_awake.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/wide_windows.h"

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring runValue() {
  wchar_t buf[2048] = {};
  // The registry call counts bytes, not characters, so this is 4096 for the 2048 two-byte
  // characters.
  DWORD bytes = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"Tessaro", RRF_RT_REG_SZ, nullptr, buf, &bytes) !=
      ERROR_SUCCESS)
    return L"<none>";
  return buf;
}

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  // A null value removes the variable for the length of the scope. An empty old value counts as
  // unset, so the destructor then deletes the variable instead of setting it to "".
  ScopedEnv(const char* name, const char* value) : name_(name), old_(EnvValue(name)), had_(!old_.empty()) {
    SetEnvironmentVariableW(Widen(name_).c_str(), value ? Widen(value).c_str() : nullptr);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(Widen(name_).c_str(), had_ ? Widen(old_).c_str() : nullptr); }

 private:
  // Members are initialised in declaration order, and had_ is computed from old_, so old_ has to
  // stay in front of it.
  std::string name_, old_;
  bool had_;
};

// Only clears what an earlier run left behind and returns the path; the caller creates the
// directory. The process id keeps test runs that overlap from deleting each other's files.
fs::path freshDir(const std::string& name) {
  fs::path dir =
      fs::temp_directory_path() / ("tessaro-" + name + "-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  return dir;
}

TEST(WindowsAutoStart, RunKeyValueRoundTrip) {
  // The registry outlives the process, so the test first brings the entry to a known state and
  // removes it again at the end.
  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_FALSE(GetAutoStart());
  ASSERT_TRUE(SetAutoStart(true));
  EXPECT_TRUE(GetAutoStart());
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // The running program here is the test binary itself, so its own path is expected. The quotes
  // keep a path with spaces together as one argument in front of --minimized.
  EXPECT_EQ(runValue(), L"\"" + std::wstring(exe) + L"\" --minimized");
  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_FALSE(GetAutoStart());
  EXPECT_EQ(runValue(), L"<none>");
  // Removing a missing value is success.
  EXPECT_TRUE(SetAutoStart(false));
}

TEST(WindowsAutoStart, BlankForeignValueIsOff) {
  const wchar_t blank[] = L"   ";
  // The size of a REG_SZ value is given in bytes with the terminator: three spaces and the null
  // make 8 bytes, which is what sizeof yields for the array.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Tessaro", REG_SZ, blank, sizeof blank),
            ERROR_SUCCESS);
  EXPECT_FALSE(GetAutoStart());
  ASSERT_TRUE(SetAutoStart(false));
}

TEST(WindowsAutoStart, ExecValueQuotesThePath) {
  struct Case {
    std::string exe, want;
  } cases[] = {
      {"C:\\Program Files\\Tessaro\\tessaro.exe", "\"C:\\Program Files\\Tessaro\\tessaro.exe\" --minimized"},
      {"C:\\a\"b.exe", "\"C:\\ab.exe\" --minimized"},
      {"D:\\用户\\tessaro.exe", "\"D:\\用户\\tessaro.exe\" --minimized"},
  };
  // A quote inside the path would end the quoted part early, so it is dropped: C:\a"b.exe is
  // expected as "C:\ab.exe". Spaces and non-ASCII characters pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(AutoStartExecValue(c.exe), c.want) << c.exe;
  EXPECT_NE(AutoStartEntryPath().find("\\CurrentVersion\\Run\\Tessaro"), std::string::npos);
}

TEST(WindowsSingleInstance, SecondStartKnocksAndTheFirstIsShown) {
  std::string name = "guard-test-" + std::to_string(GetCurrentProcessId());
  // Atomic because the callback may run on a thread other than the one polling below. It is
  // declared before the guard whose callback refers to it, so it is destroyed after that guard.
  std::atomic<int> shown{0};
  SingleInstance first = AcquireSingleInstance(name, [&] { ++shown; });
  ASSERT_FALSE(first.anotherRunning);
  SingleInstance second = AcquireSingleInstance(name, [] {});
  EXPECT_TRUE(second.anotherRunning);
  // The knock may be handled after the second call has returned, so this waits for up to 500 times
  // 10 ms, about five seconds, and stops as soon as the callback has run.
  for (int i = 0; i < 500 && shown.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shown.load(), 1);
  second.release();
  first.release();
  first.release();  // idempotent
  // Given up, the guard is free for the next start.
  SingleInstance third = AcquireSingleInstance(name, [] {});
  EXPECT_FALSE(third.anotherRunning);
  third.release();
}

TEST(WindowsSingleInstance, SecondStartRestoresTheRunningWindow) {
  HWND w = CreateWindowExW(0, L"STATIC", L"Tessaro — 家庭直连", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                           nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr) << GetLastError();
  ShowWindow(w, SW_SHOWMINIMIZED);
  // Without a window that really is minimised, the check after the second start would pass without
  // proving anything.
  ASSERT_TRUE(IsIconic(w));
  std::string name = "guard-window-" + std::to_string(GetCurrentProcessId());
  SingleInstance first = AcquireSingleInstance(name, [] {});
  ASSERT_FALSE(first.anotherRunning);
  // Both callbacks are empty, so the window has to be restored by the guard code itself. There is
  // no waiting loop: the window must be back by the time this call returns.
  SingleInstance second = AcquireSingleInstance(name, [] {});
  EXPECT_TRUE(second.anotherRunning);
  EXPECT_FALSE(IsIconic(w));
  EXPECT_TRUE(IsWindowVisible(w));
  first.release();
  DestroyWindow(w);
}

TEST(WindowsSingleInstance, GuardIsGivenUpWithTheLastCopyOfRelease) {
  std::string name = "guard-scope-" + std::to_string(GetCurrentProcessId());
  {
    // Nothing calls release() here; the end of the block alone has to free the name for the next
    // caller.
    SingleInstance held = AcquireSingleInstance(name, [] {});
  }
  SingleInstance again = AcquireSingleInstance(name, [] {});
  EXPECT_FALSE(again.anotherRunning);
  again.release();
}

TEST(WindowsSingleInstance, UnusableNameLeavesTheCallerAlone) {
  // Windows does not accept a mutex name of 40000 characters. A guard that cannot be made must not
  // be reported as another running instance, or the program would refuse to start; release() must
  // still be callable on such a result.
  SingleInstance s = AcquireSingleInstance(std::string(40000, 'x'), [] {});
  EXPECT_FALSE(s.anotherRunning);
  s.release();
}

TEST(WindowsDeviceName, HostNameAndPlatform) {
  EXPECT_EQ(BuildPlatformToken(), "windows");
  EXPECT_FALSE(HostName().empty());
  // Removed so that a name set in the environment of whoever runs the tests cannot influence the
  // default being compared.
  ScopedEnv name("TESSARO_NAME", nullptr);
  EXPECT_EQ(DefaultDeviceNameForPlatform(""), DeviceNameFrom("", HostName(), ""));
  EXPECT_EQ(DeviceNameFrom("", "", ""), "Windows 家庭直连");
}

TEST(WindowsDeviceName, LogDirectoryIsBelowLocalAppData) {
  {
    ScopedEnv local("LOCALAPPDATA", "C:\\users\\somebody\\AppData\\Local");
    EXPECT_EQ(DefaultLogDir(), "C:\\users\\somebody\\AppData\\Local\\Tessaro\\Logs");
  }
  ScopedEnv unset("LOCALAPPDATA", nullptr);
  std::string dir = DefaultLogDir();
  // The folder in front depends on the machine, so only the ending is compared. "\Tessaro\Logs"
  // has 13 characters, and demanding more than 13 rules out a result with no folder before it.
  EXPECT_TRUE(dir.size() > 13 && dir.substr(dir.size() - 13) == "\\Tessaro\\Logs") << dir;
  EXPECT_EQ(dir.find("/"), std::string::npos) << dir;
}

TEST(WindowsFiles, WriteFileAtomicReplacesWholeAndLeavesNoTemporaryFile) {
  fs::path dir = freshDir("files");
  ASSERT_TRUE(MkdirAll((dir / "a" / "b").string(), 0700));
  ASSERT_TRUE(MkdirAll((dir / "a" / "b").string(), 0700));  // existing: success
  std::string path = (dir / "a" / "b" / "ready.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600, ".ready-"));
  ASSERT_TRUE(WriteFileAtomic(path, std::string(300000, 'z'), 0600, ".ready-"));
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), std::string(300000, 'z'));
  // Windows normally refuses to delete a file that is still open, so the stream is closed before
  // the directory is removed.
  in.close();
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir / "a" / "b")) {
    (void)e;
    ++entries;
  }
  // Only ready.json may remain; a leftover temporary file with the .ready- prefix would make the
  // count 2.
  EXPECT_EQ(entries, 1);
  // A file where a directory should be is an error, not success.
  EXPECT_FALSE(MkdirAll((dir / "a" / "b" / "ready.json" / "c").string(), 0700));
  fs::remove_all(dir);
}

TEST(WindowsKeepAwake, HolderThreadRunsUntilWithdrawn) {
  KeepAwake k;
  ASSERT_TRUE(k.Request());
  // The request is held by a thread of this process, so the holder's id is our own; 0 means that
  // nothing is held.
  EXPECT_EQ(k.HolderPID(), static_cast<pid_t>(GetCurrentProcessId()));
  EXPECT_TRUE(k.Request());  // idempotent
  k.Withdraw();
  EXPECT_EQ(k.HolderPID(), 0);
  k.Withdraw();
  // A withdrawn object must be usable again, even after a second, redundant Withdraw.
  ASSERT_TRUE(k.Request());
  k.Withdraw();
}

TEST(WindowsShell, OpenGoesToTheShellVerbAndRefusesTheRest) {
  std::vector<std::vector<std::string>> launched;
  // Records the arguments and reports success, so nothing is started and the test can see exactly
  // what would have been passed on.
  auto launch = [&](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    return base::Status(base::Ok());
  };
  EXPECT_TRUE(shellExecuteWith(launch, "open", "http://127.0.0.1:8787/", "", ShowMode::Normal));
  // An empty verb is treated as "open", as the second recorded entry shows. The show mode does not
  // appear among the arguments.
  EXPECT_TRUE(shellExecuteWith(launch, "", "C:\\logs\\tessaro.log", "", ShowMode::Hidden));
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"open", "http://127.0.0.1:8787/"}));
  EXPECT_EQ(launched[1], (std::vector<std::string>{"open", "C:\\logs\\tessaro.log"}));
  // Four separate reasons to refuse follow: a verb other than open, extra parameters, a target
  // that starts with a dash, and an empty target. The unchanged count afterwards proves that each
  // was turned down before the launcher was called.
  EXPECT_FALSE(shellExecuteWith(launch, "runas", "cmd.exe", "", ShowMode::Normal));
  EXPECT_FALSE(shellExecuteWith(launch, "open", "x.exe", "/c del", ShowMode::Normal));
  EXPECT_FALSE(shellExecuteWith(launch, "open", "-evil", "", ShowMode::Normal));
  EXPECT_FALSE(shellExecuteWith(launch, "open", "", "", ShowMode::Normal));
  EXPECT_EQ(launched.size(), 2u);
  EXPECT_FALSE(SpawnDetached({}));
}

TEST(WindowsFirewall, ListingMustNameTheRuleAndThePort) {
  EXPECT_EQ(FirewallRuleName(49295), "Tessaro UDP 49295");
  struct Case {
    std::string output;
    bool want;
  } cases[] = {
      {"\r\nRule Name:                            Tessaro UDP 49295\r\nLocalPort:   49295\r\nOk.\r\n", true},
      {"规则名称:   TESSARO udp 49295\r\n", true},
      {"Rule Name: Tessaro UDP 49296\r\nLocalPort: 49296\r\n", false},
      {"No rules match the specified criteria.\r\n", false},
      {"", false},
  };
  // The label in front of the name varies with the system language, so only the rule name is
  // relied on, in any letter case: "TESSARO udp 49295" matches, while a listing for 49296 does
  // not.
  for (const auto& c : cases) EXPECT_EQ(FirewallOutputListsRule(c.output, 49295), c.want) << c.output;
}

TEST(WindowsFirewall, CheckAndAddRefuseTheZeroPort) {
  EXPECT_FALSE(CheckFirewallRule(0));
  auto zero = AddFirewallRuleElevated(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "无效端口号");
  // Wine's netsh knows no firewall rules: the check runs the tool and says no.
  EXPECT_FALSE(CheckFirewallRule(49295));
}

}  // namespace
}  // namespace tessaro::platform
