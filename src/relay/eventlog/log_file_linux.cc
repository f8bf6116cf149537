// The relay's log file on Linux: appended under a process-wide lock, trimmed
// to its tail when it grows past its cap, never followed through a link, nor
// is its directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/files.h"
#include "relay/eventlog/log_file.h"

namespace tessaro::relay {

namespace {

constexpr uintmax_t kLogFileTrimAbove = 512 * 1024;
constexpr size_t kLogFileKeepTail = 256 * 1024;
// The log holds public addresses: readable by its owner only, unless an
// administrator chooses otherwise after it was created.
constexpr mode_t kLogFileMode = 0600;
constexpr mode_t kLogDirMode = 0700;
constexpr size_t kLogFileReadMax = 1 << 20;

}  // namespace

// File errors never stop the ring and the notification; the caller is told
// why the file takes no lines.
std::string appendLogLineToFile(const std::string& line, const std::string& path) {
  // One writer at a time, so a trim never races an append of this process.
  static std::mutex fileMu;
  std::lock_guard<std::mutex> lock(fileMu);
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  std::string name = p.filename().string();
  int dirFd = AT_FDCWD;
  if (!dir.empty()) {
    (void)platform::MkdirAll(dir, kLogDirMode);
    // The log directory itself is not followed through a link either (the
    // folders above it may be links).
    dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
      int err = errno;
      struct stat lst;
      if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return kLogDirIsLinkText;
      return platform::SysError("open", dir, err).Message();
    }
  }
  // Without O_APPEND, so the trim can rewrite from the start through the same
  // descriptor; lines go to the end under the mutex above.
  int fd =
      ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kLogFileMode);
  int err = errno;
  if (dirFd != AT_FDCWD) ::close(dirFd);
  if (fd < 0) {
    if (err == ELOOP) return kLogFileIsLinkText;
    if (err == EISDIR) return kLogFileNotRegularText;
    return platform::SysError("open", path, err).Message();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kLogFileNotRegularText;
  }
  off_t end = st.st_size;
  if (static_cast<uintmax_t>(end) > kLogFileTrimAbove) {
    std::string tail(kLogFileKeepTail, '\0');
    off_t from = end - static_cast<off_t>(tail.size());
    if (::pread(fd, tail.data(), tail.size(), from) == static_cast<ssize_t>(tail.size()) &&
        ::pwrite(fd, tail.data(), tail.size(), 0) == static_cast<ssize_t>(tail.size()) &&
        ::ftruncate(fd, static_cast<off_t>(tail.size())) == 0) {
      end = static_cast<off_t>(tail.size());
    }
  }
  std::string out = line + "\n";
  [[maybe_unused]] ssize_t n = ::pwrite(fd, out.data(), out.size(), end);
  ::close(fd);
  return "";
}

std::optional<std::string> readLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The writer keeps the file near kLogFileTrimAbove; a larger one is read
  // from its tail.
  off_t from = std::max<off_t>(0, st.st_size - static_cast<off_t>(kLogFileReadMax));
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0 || data.size() >= kLogFileReadMax) break;
    data.append(buf, static_cast<size_t>(n));
    from += n;
  }
  ::close(fd);
  return data;
}

}  // namespace tessaro::relay
