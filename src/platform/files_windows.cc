#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "platform/files.h"
#include "platform/wide_windows.h"

// Windows has no file modes: new files and directories take the access rules
// of the folder they are made in (below the user's profile: the user's own).

namespace tessaro::platform {

base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string EnvValue(const char* name) {
  std::wstring wide = Widen(name);
  // With no buffer the call returns the size including the terminator; the second call returns the
  // length without it, and the resize then drops the spare character.
  DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

base::Status MkdirAll(const std::string& dir, mode_t mode) {
  (void)mode;
  std::wstring wide = Widen(dir);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Ok();
    return base::Err(SysError("mkdir", dir, ENOTDIR));
  }
  std::filesystem::path p(wide);
  std::filesystem::path parent = p.parent_path();
  // Stop at a drive's root and at a relative path's first component.
  if (!parent.empty() && parent != p && parent != p.root_path()) {
    if (auto made = MkdirAll(Narrow(parent.wstring()), mode); !made) return made;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    // Saved first, because the attribute query below can overwrite the last error.
    DWORD err = GetLastError();
    attrs = GetFileAttributesW(wide.c_str());
    if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return base::Ok();
    if (err == ERROR_ALREADY_EXISTS) return base::Err(SysError("mkdir", dir, ENOTDIR));
    return base::Err(WindowsErrorText("mkdir", dir, err));
  }
  return base::Ok();
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             std::string_view tempPrefix) {
  (void)mode;
  std::filesystem::path target(Widen(path));
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = L".";
  std::random_device rd;
  // The process ID and a random number keep writers apart. Should a name still collide, CREATE_NEW
  // fails instead of overwriting the other file.
  std::wstring temp =
      (dir / (Widen(tempPrefix) + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(rd())))
          .wstring();
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Err(WindowsErrorText("create temporary file in", Narrow(dir.wstring()), GetLastError()));
  auto fail = [&](std::string_view op, DWORD err) -> base::Status {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(temp.c_str());
    return base::Err(WindowsErrorText(op, Narrow(temp), err));
  };
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 MiB: 2.5 MiB takes
    // three calls when each piece is written whole.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + done, chunk, &written, nullptr)) return fail("write", GetLastError());
    done += written;
  }
  // The data must reach the disk before the move, or the target name could end up on incomplete
  // contents after a crash.
  if (!FlushFileBuffers(h)) return fail("sync", GetLastError());
  BOOL closed = CloseHandle(h);
  // Keeps fail from closing the handle twice. The close itself must precede the move, since the
  // file was opened without sharing.
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail("close", GetLastError());
  // Without MOVEFILE_REPLACE_EXISTING the move would fail whenever the target already exists.
  if (!MoveFileExW(temp.c_str(), target.wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(temp.c_str());
    return base::Err(WindowsErrorText("rename", path, err));
  }
  return base::Ok();
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return Narrow((std::filesystem::path(Widen(dir)) / std::filesystem::path(Widen(name))).wstring());
}

std::string DirName(std::string_view path) {
  return Narrow(std::filesystem::path(Widen(path)).parent_path().wstring());
}

}  // namespace tessaro::platform
