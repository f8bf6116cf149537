// UTF-8 <-> UTF-16 for the Windows forms of the platform layer, which speak
// UTF-8 to the rest of the program and the wide API to the system. Stateless.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tessaro::platform {

inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// "<op> <what>: Windows error <code>".
inline std::string WindowsErrorText(std::string_view op, std::string_view what, DWORD code) {
  return std::string(op) + " " + std::string(what) + ": Windows error " + std::to_string(code);
}

}  // namespace tessaro::platform
