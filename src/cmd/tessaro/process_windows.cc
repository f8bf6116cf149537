#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "base/strings.h"
#include "cmd/tessaro/process.h"
#include "platform/files.h"
#include "platform/wide_windows.h"

namespace tessaro::cmd {

namespace {

using platform::Narrow;
using platform::Widen;
using platform::WindowsErrorText;

// Win32 has two failure values: OpenProcess gives null, CreateFileW and the snapshot give
// INVALID_HANDLE_VALUE. unique_ptr skips only null by itself, so the second needs the test here.
struct handleCloser {
  void operator()(void* h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using ownedHandle = std::unique_ptr<void, handleCloser>;

}  // namespace

int64_t currentProcessID() { return int64_t(GetCurrentProcessId()); }

// Finds this process's own entry in a snapshot of the process list and returns the parent recorded
// there. 0 means unknown, which parentReading answers with nullptr.
int64_t parentProcessID() {
  ownedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.get() == INVALID_HANDLE_VALUE) return 0;
  DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap.get(), &entry); more; more = Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == self) return int64_t(entry.th32ParentProcessID);
  }
  return 0;
}

bool processAlive(int64_t pid) {
  // Keeps the cast to DWORD from wrapping: 4294967300 would otherwise ask about process 4.
  if (pid <= 0 || pid > int64_t(MAXDWORD)) return false;
  ownedHandle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)));
  // Refused: it is there, and someone else's.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  // A process that ended stays openable while anyone holds a handle to it.
  return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

uint64_t processStartTime(int64_t pid) {
  if (pid <= 0 || pid > int64_t(MAXDWORD)) return 0;
  ownedHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)));
  if (!h) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return 0;
  return (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Opens the parent once and keeps the handle in the returned function, so the process ID cannot
// pass to another process between readings. A reading is parentPID while the parent runs and 0
// after it ended; nullptr means it cannot be observed.
std::function<int64_t()> parentReading(int64_t parentPID) {
  if (parentPID <= 0 || parentPID > int64_t(MAXDWORD)) return nullptr;
  HANDLE raw = OpenProcess(SYNCHRONIZE, FALSE, DWORD(parentPID));
  if (raw == nullptr) {
    // No such process any more: the parent is gone already.
    if (GetLastError() == ERROR_INVALID_PARAMETER) return [] { return int64_t(0); };
    return nullptr;
  }
  // std::function needs a copyable callable, hence shared_ptr; the last copy closes the handle.
  auto h = std::shared_ptr<void>(raw, handleCloser());
  return [h, parentPID] { return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT ? parentPID : int64_t(0); };
}

bool stdoutIsTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // The NUL device is a character device too; GetConsoleMode fails on it and so tells it from a
  // console.
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_CHAR &&
         GetConsoleMode(out, &mode);
}

bool stdoutIsJournal() { return false; }

bool stderrIsJournal() { return false; }

std::string serviceUserName() { return ""; }

std::vector<std::string> programArguments(int argc, char** argv) {
  int n = 0;
  // The wide command line keeps characters that the ANSI code page of argv cannot hold; argv is
  // only the fallback. Both ways drop the program name at index 0.
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

namespace {

// The console's code pages as they were before this program set them.
UINT savedOutputCP = 0;
UINT savedInputCP = 0;

void restoreConsoleCodePages() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (savedOutputCP != 0) SetConsoleOutputCP(savedOutputCP);
  if (savedInputCP != 0) SetConsoleCP(savedInputCP);
}

bool usableHandle(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Points a standard handle without a target, and the C runtime's stream on
// it, at the console just attached. A GUI program's streams start closed,
// and msvcrt's freopen takes only an open one; its descriptor is then set
// to the console's and the stream marked open by hand (msvcrt's FILE is
// public; the universal C runtime reopens them itself).
void useConsoleFor(DWORD which, const wchar_t* device, std::FILE* stream, const wchar_t* mode) {
  if (usableHandle(GetStdHandle(which))) return;
  HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, h);
  if (_wfreopen(device, mode, stream) != nullptr) return;
#ifndef _UCRT
  bool input = which == STD_INPUT_HANDLE;
  int target = input ? 0 : which == STD_OUTPUT_HANDLE ? 1 : 2;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), input ? _O_RDONLY : _O_WRONLY);
  if (fd < 0) {
    CloseHandle(copy);
    return;
  }
  if (fd != target) {
    if (_dup2(fd, target) != 0) {
      _close(fd);
      return;
    }
    _close(fd);
  }
  stream->_file = target;
  stream->_flag = input ? _IOREAD : _IOWRT;
  if (!input) std::setvbuf(stream, nullptr, _IONBF, 0);
#endif
}

}  // namespace

void prepareConsoleOutput(bool console) {
  // Output handed down (a pipe, a file, an inherited console) is used as it
  // is; a start from a console window hands nothing to a GUI program.
  bool handedDown =
      usableHandle(GetStdHandle(STD_OUTPUT_HANDLE)) && usableHandle(GetStdHandle(STD_ERROR_HANDLE));
  // Refused as "access denied": attached already (Wine attaches a GUI child
  // to its parent's console without handing it the handles).
  if (console && !handedDown &&
      (AttachConsole(ATTACH_PARENT_PROCESS) || GetLastError() == ERROR_ACCESS_DENIED)) {
    useConsoleFor(STD_OUTPUT_HANDLE, L"CONOUT$", stdout, L"w");
    useConsoleFor(STD_ERROR_HANDLE, L"CONOUT$", stderr, L"w");
    useConsoleFor(STD_INPUT_HANDLE, L"CONIN$", stdin, L"r");
  }
  // No console at all: nothing to set.
  if (GetConsoleOutputCP() == 0) return;
  savedOutputCP = GetConsoleOutputCP();
  savedInputCP = GetConsoleCP();
  if (savedOutputCP == CP_UTF8 && savedInputCP == CP_UTF8) return;
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  std::atexit(restoreConsoleCodePages);
}

base::Result<std::string> makePrivateTempDir(std::string_view prefix) {
  wchar_t tmp[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, tmp);
  // On success n excludes the terminator, so at most MAX_PATH + 1 fits the buffer; a larger n is
  // the size that would have been needed.
  if (n == 0 || n > MAX_PATH + 1)
    return base::Err(WindowsErrorText("find", "the temporary directory", GetLastError()));
  std::random_device rd;
  // The user's temporary directory is the user's own; a directory made in it
  // takes its access rules.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The random number is padded to eight hex digits, 42 giving "0000002a". A name already taken
    // leads to another attempt, any other failure ends the loop.
    std::string name = std::string(prefix) + fmt::format("{:08x}", rd());
    std::wstring path = std::wstring(tmp, n) + Widen(name);
    if (CreateDirectoryW(path.c_str(), nullptr)) return Narrow(path);
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      return base::Err(WindowsErrorText("mkdir", Narrow(path), GetLastError()));
  }
  return base::Err("no unused name for a temporary directory");
}

base::Result<std::string> readSmallFile(const std::string& path, size_t limit) {
  // Full sharing lets another process write, replace or delete the file while it is being read.
  ownedHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return base::Err(WindowsErrorText("open", path, GetLastError()));
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return base::Err(path + ": not a file");
  std::string text;
  char buf[4096];
  DWORD got = 0;
  // The limit is tested before each read and the text is not cut to it: with a limit of 5000, two
  // full reads return 8192 bytes.
  while (text.size() < limit && ReadFile(h.get(), buf, sizeof buf, &got, nullptr) && got > 0)
    text.append(buf, got);
  return text;
}

void removeFile(const std::string& path) { DeleteFileW(Widen(path).c_str()); }

void removeTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failures without throwing, which matters because a destructor
  // in the self-test calls this.
  std::filesystem::remove_all(std::filesystem::path(Widen(path)), ec);
}

std::string joinPath(const std::string& dir, std::string_view name) { return platform::JoinPath(dir, name); }

std::string dirName(const std::string& path) { return platform::DirName(path); }

}  // namespace tessaro::cmd
