#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include "profile/config_store.h"

// Windows: the store lives in the user's roaming application-data folder
// (APPDATA, else the shell's known folder), in Tessaro.

namespace tessaro::profile {

namespace {

std::string narrowText(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string roamingAppData() {
  DWORD n = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (n > 1) {
    std::wstring v(n, L'\0');
    v.resize(GetEnvironmentVariableW(L"APPDATA", v.data(), n));
    if (!v.empty()) return narrowText(v);
  }
  PWSTR path = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path) == S_OK) out = narrowText(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

base::Result<std::string> DefaultConfigDir() {
  std::string base = roamingAppData();
  if (base.empty()) return base::Err("the roaming application-data folder is unknown");
  while (base.size() > 3 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return base + "\\Tessaro";
}

}  // namespace tessaro::profile
