#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cmd/tessaro/env.h"
#include "cmd/tessaro/process.h"
#include "platform/files.h"

namespace tessaro::cmd {

int64_t currentProcessID() { return int64_t(::getpid()); }

int64_t parentProcessID() { return int64_t(::getppid()); }

bool processAlive(int64_t pid) {
  // kill gives zero and negative IDs a special meaning, addressing process groups or many
  // processes, so they are turned away first.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
  // belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint64_t processStartTime(int64_t pid) {
  if (pid <= 0) return 0;
  auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return 0;
  // The name (field 2) stands in parentheses and may hold spaces and
  // parentheses itself: the fields after it start past the last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return 0;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Field 3 (the state) is the first after the name; field 22 the 20th.
  int field = 2;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (start == i) break;
    if (++field == 22) {
      uint64_t v = 0;
      for (size_t k = start; k < i; ++k) {
        if (rest[k] < '0' || rest[k] > '9') return 0;
        v = v * 10 + uint64_t(rest[k] - '0');
      }
      return v;
    }
  }
  return 0;
}

std::function<int64_t()> parentReading(int64_t parentPID) {
  (void)parentPID;
  // Asks afresh on each call, so the caller notices the parent's end by a changed ID.
  return [] { return int64_t(::getppid()); };
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

namespace {

// The descriptor is the file $JOURNAL_STREAM names.
bool isJournalStream(int fd) {
  std::string stream = platform::EnvValue("JOURNAL_STREAM");
  if (stream.empty()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return namesJournalStream(stream, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

}  // namespace

bool stdoutIsJournal() { return isJournalStream(STDOUT_FILENO); }

bool stderrIsJournal() { return isJournalStream(STDERR_FILENO); }

std::string serviceUserName() {
  if (platform::EnvValue("INVOCATION_ID").empty()) return "";
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr && pw->pw_name != nullptr ? std::string(pw->pw_name) : std::string();
}

std::vector<std::string> programArguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void prepareConsoleOutput(bool) {}

base::Result<std::string> makePrivateTempDir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Err(ec.message());
  // mkdtemp replaces the six X characters in place, so `pattern` holds the final path afterwards.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes it 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Err(std::strerror(errno));
  return pattern;
}

base::Result<std::string> readSmallFile(const std::string& path, size_t limit) {
  // O_NOFOLLOW makes the open fail on a link in the last path component, and O_NONBLOCK keeps a
  // FIFO without a writer from blocking it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Err(platform::SysError("open", path, errno));
  // The limit is tested before each read of up to 4096 bytes, so a limit of 5000 can return up to
  // 8192.
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.size() < limit && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(fd);
  return text;
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string joinPath(const std::string& dir, std::string_view name) { return platform::JoinPath(dir, name); }

std::string dirName(const std::string& path) { return platform::DirName(path); }

}  // namespace tessaro::cmd
