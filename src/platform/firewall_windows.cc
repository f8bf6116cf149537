#include <windows.h>
// After windows.h, which it needs.
#include <fmt/format.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/firewall.h"
#include "platform/wide_windows.h"

// Windows: netsh lists the inbound rules (run without a console window, its
// output read through a pipe on a thread of its own, so the time limit holds
// even while netsh writes nothing) and adds the rule (started through the
// shell with the verb "runas", which raises the elevation prompt).

namespace tessaro::platform {

namespace {

// netsh writes in the console's OEM code page when its output is a pipe;
// UTF-8 is taken as it is.
std::string toUTF8(const std::string& raw) {
  if (raw.empty()) return raw;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, raw.data(), static_cast<int>(raw.size()), nullptr,
                          0) > 0)
    return raw;
  int n = MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), wide.data(), n);
  return Narrow(wide);
}

// Runs `commandLine`, hidden, and returns its combined output; nullopt when
// it cannot be started, fails or does not finish within `limitMs` (it is
// ended then).
std::optional<std::string> runAndCollect(std::wstring commandLine, DWORD limitMs) {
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
  // The pipe ends when netsh (and anything it started) lets go of it.
  std::string output;
  std::thread reader([readEnd, &output] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);
  });
  DWORD code = 1;
  bool finished =
      WaitForSingleObject(pi.hProcess, limitMs) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
  if (!finished) {
    // Its end closes the pipe's last writer (netsh starts no programs of
    // its own), which ends the read.
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  reader.join();
  CloseHandle(readEnd);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (!finished || code != 0) return std::nullopt;
  return toUTF8(output);
}

std::string programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

bool FirewallRuleCheckable() { return true; }

std::optional<bool> QueryFirewallRule(uint16_t port) {
  if (port == 0) return std::nullopt;
  auto output = runAndCollect(L"netsh advfirewall firewall show rule name=all dir=in verbose",
                              static_cast<DWORD>(kFirewallCheckLimitMs));
  if (!output) return std::nullopt;
  return FirewallRulesAllowPort(*output, port, programPath());
}

bool CheckFirewallRule(uint16_t port) { return QueryFirewallRule(port).value_or(false); }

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
