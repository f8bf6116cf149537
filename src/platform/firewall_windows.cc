#include <windows.h>
// After windows.h, which it needs.
#include <fmt/format.h>
#include <shellapi.h>

#include <string>

#include "platform/firewall.h"
#include "platform/wide_windows.h"

// Windows: netsh shows the rule (run without a console window, its output
// read through a pipe) and adds it (started through the shell with the verb
// "runas", which raises the elevation prompt).

namespace tessaro::platform {

namespace {

constexpr DWORD kShowRuleTimeoutMs = 15000;

// Runs `commandLine`, hidden, and returns its combined output; nullopt when
// it cannot be started, fails or does not finish in time.
std::optional<std::string> runAndCollect(std::wstring commandLine) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return std::nullopt;
  // Only the child's end is inherited.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &si, &pi);
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return std::nullopt;
  }
  std::string output;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);
  CloseHandle(readEnd);
  DWORD code = 1;
  bool finished = WaitForSingleObject(pi.hProcess, kShowRuleTimeoutMs) == WAIT_OBJECT_0 &&
                  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (!finished || code != 0) return std::nullopt;
  return output;
}

}  // namespace

bool FirewallRuleCheckable() { return true; }

bool CheckFirewallRule(uint16_t port) {
  if (port == 0) return false;
  auto output =
      runAndCollect(L"netsh advfirewall firewall show rule \"name=" + Widen(FirewallRuleName(port)) + L"\"");
  return output && FirewallOutputListsRule(*output, port);
}

base::Status AddFirewallRuleElevated(uint16_t port) {
  if (port == 0) return base::Err("无效端口号");
  std::wstring params = Widen(fmt::format(
      "advfirewall firewall add rule name=\"{}\" dir=in action=allow protocol=UDP localport={} enable=yes "
      "profile=any",
      FirewallRuleName(port), port));
  SetLastError(0);
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"runas", L"netsh.exe", params.c_str(), nullptr, SW_HIDE));
  if (rc > 32) return base::Ok();
  DWORD err = GetLastError();
  base::Error cause = err != 0 ? base::Error(WindowsErrorText("ShellExecute", "netsh.exe", err))
                               : base::Errorf("ShellExecute failed with code {}", static_cast<long long>(rc));
  return base::Err(base::Wrapf(cause, "未能授予管理员权限或操作已取消："));
}

}  // namespace tessaro::platform
