#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "base/strings.h"
#include "platform/shell.h"
#include "platform/wide_windows.h"

// Windows: documents and URLs go to the shell's "open" verb, programs are
// started with CreateProcess and not waited for.

namespace tessaro::platform {

namespace {

// One argument quoted so that the C runtime's command-line parser gives it
// back unchanged.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The launcher of shellExecute: argv is {"open", file}.
base::Status shellOpen(const std::vector<std::string>& argv, ShowMode show) {
  std::wstring file = Widen(argv.at(1));
  SetLastError(0);
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr,
                                                    show == ShowMode::Hidden ? SW_HIDE : SW_SHOWNORMAL));
  if (rc > 32) return base::Ok();
  if (DWORD err = GetLastError(); err != 0) return base::Err(WindowsErrorText("open", argv.at(1), err));
  return base::Err(base::Errorf("ShellExecute failed with code {}", static_cast<long long>(rc)));
}

}  // namespace

base::Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Err("nothing to start");
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    line += quoteArgument(Widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle of this process is inherited.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return base::Err(WindowsErrorText("start", argv[0], GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return base::Ok();
}

base::Status shellExecuteWith(const Launcher& launch, std::string_view verb, std::string_view file,
                              std::string_view params, ShowMode show) {
  (void)show;
  if (auto ok = checkOpenRequest(verb, file, params); !ok) return ok;
  return launch({"open", std::string(file)});
}

base::Status shellExecute(std::string_view verb, std::string_view file, std::string_view params,
                          ShowMode show) {
  return shellExecuteWith([show](const std::vector<std::string>& argv) { return shellOpen(argv, show); },
                          verb, file, params, show);
}

}  // namespace tessaro::platform
