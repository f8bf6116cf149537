/*
 * Does the store's disk work with the wide-character Windows calls; paths and names are UTF-8
 * outside and are converted at each call. At start-up InspectPath looks before ReadFileBounded
 * opens, and an unusable file passes through WorthKeeping and RenameReplacing. A save needs
 * MakeDirs first, then ReplaceFile writes a neighbouring temporary file and moves it over the
 * target. That temporary name is fixed for each path, so saves to one path must not overlap.
 */
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <random>

// windows.h maps ReplaceFile to its own ReplaceFileW.
#undef ReplaceFile

#include "profile/file_io.h"

// Windows has no file modes: the store's folder below the user's profile
// carries the user's own access rules, which new files inherit.

namespace tessaro::profile {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Converts in two calls: the first only measures, the second fills a string of that size. The
// length is passed explicitly, so the views need no terminator and the count includes none. Empty
// text returns early because the system call rejects a length of 0.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Carries the bare system code, since strerror in PathError understands errno values and not
// Windows codes.
base::Error windowsError(std::string_view op, std::string_view path, DWORD code) {
  return base::Errorf("{} {}: Windows error {}", op, path, code);
}

// Sole owner of a file handle. The empty state is INVALID_HANDLE_VALUE, which is what CreateFileW
// returns on failure, and not null.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  BOOL close() {
    BOOL ok = CloseHandle(h_);
    // Marks the handle as gone whether or not the close succeeded, so the destructor does not
    // close it twice.
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

}  // namespace

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string DirName(const std::string& path) {
  // Windows accepts both separators, and one path may mix them.
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  // "C:\x" -> "C:\", "\x" -> "\".
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit) {
  // The backup flag is what lets CreateFileW open a directory; without it a directory would fail
  // here as access denied instead of reaching the EISDIR answer below. Full sharing lets others
  // read, write, rename or delete the file meanwhile.
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return base::Err(PathError("open", path, ENOENT));
    return base::Err(windowsError("open", path, err));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info))
    return base::Err(windowsError("stat", path, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::Err(PathError("read", path, EISDIR));
  if (GetFileType(h.get()) != FILE_TYPE_DISK)
    return base::Err(base::Errorf("read {}: not a regular file", path));
  // The size comes in two 32-bit halves: high 1 and low 0 mean 4294967296 bytes. Widening before
  // the shift keeps the high half.
  uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return base::Err(base::Errorf("read {}: larger than {} bytes", path, limit));
  std::string data;
  std::string buf(kReadChunk, '\0');
  // The size may change while reading; the limit holds regardless.
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
      return base::Err(windowsError("read", path, GetLastError()));
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    // Checked before appending, so data never exceeds the limit. readRecord in config_store.cc
    // recognises the words "larger than" and then treats the file as unusable, not as unreadable.
    if (data.size() + n > limit) return base::Err(base::Errorf("read {}: larger than {} bytes", path, limit));
    data.append(buf.data(), n);
  }
  return data;
}

base::Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return base::Ok();
  std::wstring wide = widen(dir);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Ok();
    return base::Err(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." &&
      !(parent.size() <= 3 && (parent.back() == '\\' || parent.back() == '/'))) {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  // Someone else may have created the name since the first check; the attributes read next tell
  // whether it is a directory.
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return base::Err(windowsError("mkdir", dir, GetLastError()));
  attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return base::Err(PathError("mkdir", dir, ENOTDIR));
  return base::Ok();
}

base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  (void)mode;
  std::string tmp = path + ".tmp";
  std::wstring wtmp = widen(tmp);
  // A leftover temporary file is replaced, not written through.
  if (!DeleteFileW(wtmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
    return base::Err(windowsError("remove", tmp, GetLastError()));
  // CREATE_NEW fails if the name exists again after the delete, and the zero share mode keeps
  // others from opening the file while it is being written.
  Handle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return base::Err(windowsError("open", tmp, GetLastError()));
  auto fail = [&wtmp](base::Error e) {
    DeleteFileW(wtmp.c_str());
    return base::Err(std::move(e));
  };
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    // WriteFile counts in 32 bits, so larger data goes out in pieces of at most 1 MiB; 2.5 MiB
    // takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    if (!WriteFile(h.get(), data.data() + off, chunk, &n, nullptr))
      return fail(windowsError("write", tmp, GetLastError()));
    off += n;
  }
  // The content must be on disk before the move gives it the final name.
  if (!FlushFileBuffers(h.get())) return fail(windowsError("sync", tmp, GetLastError()));
  // The handle shares nothing, so the move below would be refused while it is still open.
  if (!h.close()) return fail(windowsError("close", tmp, GetLastError()));
  if (!MoveFileExW(wtmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(windowsError("rename", tmp + " " + path, GetLastError()));
  return base::Ok();
}

base::Result<PathInfo> InspectPath(const std::string& path) {
  PathInfo out;
  std::wstring wide = widen(path);
  // These attributes describe a link itself, not its target, so a link that leads nowhere still
  // counts as present.
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &info)) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return out;
    return base::Err(windowsError("stat", path, err));
  }
  out.present = true;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link: what it leads to decides, and nothing there reads as unusable.
    HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return out;
      return base::Err(windowsError("stat", path, err));
    }
    BY_HANDLE_FILE_INFORMATION target;
    BOOL ok = GetFileInformationByHandle(h, &target);
    CloseHandle(h);
    if (!ok) return base::Err(windowsError("stat", path, GetLastError()));
    // From here on the target's attributes and size replace the link's, so the test below judges
    // what a read would open.
    info.dwFileAttributes = target.dwFileAttributes;
    info.nFileSizeHigh = target.nFileSizeHigh;
    info.nFileSizeLow = target.nFileSizeLow;
  }
  out.regular =
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  if (out.regular) out.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return out;
}

bool WorthKeeping(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &info)) return false;
  // Tested before the directory flag because a link to a directory carries both flags, and a link
  // is kept whatever it leads to.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  return info.nFileSizeHigh != 0 || info.nFileSizeLow != 0;
}

base::Status RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return base::Err(windowsError("rename", from + " " + to, GetLastError()));
  return base::Ok();
}

std::string MachineHostName() {
  wchar_t buf[256] = {};
  // Goes in as the buffer's capacity in characters, terminator included, and comes back as the
  // name's length without it.
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return narrow(std::wstring_view(buf, n));
}

std::string_view BuildPlatformToken() { return "windows"; }

}  // namespace tessaro::profile
