// The relay's log file on Windows: appended under a process-wide lock,
// trimmed to its tail when it grows past its cap, never followed through a
// link or junction, nor is its folder. The file takes the access rules of its folder (below the
// user's local application data: the user's own).
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/files.h"
#include "platform/wide_windows.h"
#include "relay/eventlog/log_file.h"

namespace tessaro::relay {

namespace {

constexpr uint64_t kLogFileTrimAbove = 512 * 1024;
constexpr size_t kLogFileKeepTail = 256 * 1024;
constexpr size_t kLogFileReadMax = 1 << 20;

// Opens the file itself, not what a link at its place leads to; a link, a
// directory or a device is refused.
HANDLE openRegular(const std::string& path, DWORD access, DWORD disposition) {
  std::wstring wide = platform::Widen(path);
  // The name itself first (its attributes are the link's, not its target's):
  // a system that follows links on open despite the flag below still meets
  // no link here.
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return INVALID_HANDLE_VALUE;
  HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

bool readAt(HANDLE h, void* buf, DWORD size, uint64_t at, DWORD* got) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(at);
  o.OffsetHigh = static_cast<DWORD>(at >> 32);
  return ReadFile(h, buf, size, got, &o) != 0 || GetLastError() == ERROR_HANDLE_EOF;
}

bool writeAt(HANDLE h, const void* data, DWORD size, uint64_t at) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(at);
  o.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD written = 0;
  return WriteFile(h, data, size, &written, &o) != 0 && written == size;
}

}  // namespace

// File errors never stop the ring and the notification; the caller is told
// why the file takes no lines.
std::string appendLogLineToFile(const std::string& line, const std::string& path) {
  static std::mutex fileMu;
  std::lock_guard<std::mutex> lock(fileMu);
  std::string dir = platform::Narrow(std::filesystem::path(platform::Widen(path)).parent_path().wstring());
  if (!dir.empty()) {
    (void)platform::MkdirAll(dir, 0700);
    // The log folder itself is not followed through a link or junction.
    DWORD attrs = GetFileAttributesW(platform::Widen(dir).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return kLogDirIsLinkText;
  }
  DWORD attrs = GetFileAttributesW(platform::Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return kLogFileIsLinkText;
  HANDLE h = openRegular(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return kLogFileNotRegularText;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return kLogFileNotRegularText;
  }
  uint64_t end = static_cast<uint64_t>(size.QuadPart);
  if (end > kLogFileTrimAbove) {
    std::string tail(kLogFileKeepTail, '\0');
    DWORD got = 0;
    LARGE_INTEGER cut{};
    cut.QuadPart = static_cast<LONGLONG>(tail.size());
    if (readAt(h, tail.data(), static_cast<DWORD>(tail.size()), end - tail.size(), &got) &&
        got == tail.size() && writeAt(h, tail.data(), static_cast<DWORD>(tail.size()), 0) &&
        SetFilePointerEx(h, cut, nullptr, FILE_BEGIN) && SetEndOfFile(h)) {
      end = tail.size();
    }
  }
  std::string out = line + "\n";
  (void)writeAt(h, out.data(), static_cast<DWORD>(out.size()), end);
  CloseHandle(h);
  return "";
}

std::optional<std::string> readLogFile(const std::string& path) {
  HANDLE h = openRegular(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return std::nullopt;
  }
  // The writer keeps the file near kLogFileTrimAbove; a larger one is read
  // from its tail.
  uint64_t total = static_cast<uint64_t>(size.QuadPart);
  uint64_t from = total > kLogFileReadMax ? total - kLogFileReadMax : 0;
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!readAt(h, buf, sizeof buf, from, &got)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (got == 0 || data.size() >= kLogFileReadMax) break;
    data.append(buf, got);
    from += got;
  }
  CloseHandle(h);
  return data;
}

}  // namespace tessaro::relay
