/*
 * Keeps the start-at-login setting in a single registry value, which is the only state: turning on
 * writes the quoted command for the running executable, turning off deletes it. The getter checks
 * just that the value is a non-blank string, whichever program it names. AutoStartEntryPath yields
 * a readable location, used here for error texts, while the registry calls take the key and value
 * name directly.
 */
#include <windows.h>

#include <string>

#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/wide_windows.h"

// Windows: the value "Tessaro" under the user's Run key holds the command
// that starts this executable minimized to the notification area.

namespace tessaro::platform {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Tessaro";

base::Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Err(WindowsErrorText("locate", "the executable", GetLastError()));
    // A result that fills the buffer means the path was cut, so the buffer doubles (260, 520,
    // 1040) until the length is strictly smaller.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string AutoStartEntryPath() {
  return "HKEY_CURRENT_USER\\" + Narrow(kRunKey) + "\\" + Narrow(kValueName);
}

// Backslashes stay as they are: C:\Apps\t.exe becomes "C:\Apps\t.exe" --minimized. The quotes keep
// a path with spaces in one piece.
std::string AutoStartExecValue(std::string_view exe) {
  // A Windows path holds no double quote; one in the input would end the
  // quoted path early, so it is dropped.
  std::string quoted = "\"";
  for (char c : exe) {
    if (c != '"') quoted += c;
  }
  return quoted + "\" --minimized";
}

bool GetAutoStart() {
  DWORD bytes = 0;
  // This first call only asks for the size in bytes. RRF_NOEXPAND lets an expandable string
  // through with its %NAME% parts as stored.
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr,
                   &bytes) != ERROR_SUCCESS)
    return false;
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value.data(),
                   &bytes) != ERROR_SUCCESS)
    return false;
  // Cuts the terminator and the spare character, which would otherwise make an empty value look
  // non-blank.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return !base::TrimSpace(Narrow(value)).empty();
}

base::Status SetAutoStart(bool on) {
  if (!on) {
    LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      return base::Err(WindowsErrorText("remove", AutoStartEntryPath(), static_cast<DWORD>(rc)));
    return base::Ok();
  }
  auto exe = executablePath();
  if (!exe) return base::Err(exe.error());
  std::wstring value = Widen(AutoStartExecValue(*exe));
  // The size is in bytes and includes the terminator: 30 characters are stored as 62 bytes.
  LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName, REG_SZ, value.c_str(),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS)
    return base::Err(WindowsErrorText("write", AutoStartEntryPath(), static_cast<DWORD>(rc)));
  return base::Ok();
}

}  // namespace tessaro::platform
