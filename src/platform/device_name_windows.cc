#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <filesystem>

#include "platform/device_name.h"
#include "platform/files.h"
#include "platform/wide_windows.h"

namespace tessaro::platform {

namespace {

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) out = Narrow(path);
  // Runs on failure too, as the shell asks; freeing a null pointer does nothing.
  CoTaskMemFree(path);
  return out;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  return n == 0 ? std::string() : Narrow(std::wstring_view(buf, n));
}

}  // namespace

std::string_view BuildPlatformToken() { return "windows"; }

std::string HostName() {
  wchar_t buf[256] = {};
  // Counts characters, not bytes. The call replaces it with the name's length without the
  // terminator.
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return Narrow(std::wstring_view(buf, n));
}

std::string DefaultLogDir() {
  if (std::string dir = EnvValue("TESSARO_LOG_DIR"); !dir.empty()) return dir;
  std::string base = EnvValue("LOCALAPPDATA");
  if (base.empty()) base = knownFolder(FOLDERID_LocalAppData);
  if (base.empty()) base = tempDir();
  // Joined as wide text, so a user name outside ASCII survives.
  return Narrow((std::filesystem::path(Widen(base)) / L"Tessaro" / L"Logs").wstring());
}

std::string_view DefaultLogDirDescription() { return "%LOCALAPPDATA%\\Tessaro\\Logs"; }

}  // namespace tessaro::platform
