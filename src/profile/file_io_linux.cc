/*
 * Does the store's disk work with POSIX calls. At start-up InspectPath judges what is at the path,
 * ReadFileBounded reads it, and WorthKeeping and RenameReplacing move an unusable file aside. A
 * save runs MakeDirs and then ReplaceFile, which needs the directory to exist. No state is shared
 * in memory, but two ReplaceFile calls on one path use the same temporary name, so callers must
 * take turns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "profile/file_io.h"

namespace tessaro::profile {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kReadChunk = 64 * 1024;

// Sole owner of a descriptor, closed on every return path. It may hold the -1 of a failed open,
// which the destructor skips.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (a delayed write error) is seen.
  int release_and_close() {
    int rc = ::close(fd_);
    // Cleared even when close failed, so the destructor cannot close a number the system may have
    // handed out again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Result<std::string> ReadFileBounded(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a pipe put in the file's place must not wait for a writer.
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::Err(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Err(PathError("stat", path, errno));
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return base::Err(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Err(base::Errorf("read {}: not a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return base::Err(base::Errorf("read {}: larger than {} bytes", path, limit));
  }
  std::string data;
  char buf[kReadChunk];
  // The size may change while reading; the limit holds regardless.
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > limit) {
      // The words "larger than" matter: readRecord in config_store.cc looks for them to tell a
      // file that grew from a real read error.
      return base::Err(base::Errorf("read {}: larger than {} bytes", path, limit));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

base::Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return base::Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Err(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  // The recursion ends at an existing directory, at "/" or at ".": for a/b/c it visits a/b and
  // then a, whose parent is ".".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  // Another process may create the directory after the stat above, so EEXIST passes and the stat
  // below decides whether it really is a directory.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Err(PathError("mkdir", dir, errno));
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Err(PathError("mkdir", dir, ENOTDIR));
  return base::Ok();
}

base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + std::string(kTempSuffix);
  // A leftover temporary file (or a link someone put there) is replaced, not written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::Err(PathError("remove", tmp, errno));
  // O_EXCL makes the open fail if the name reappears after the unlink, so an existing file is
  // never written to.
  FD fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return base::Err(PathError("open", tmp, errno));

  auto fail = [&tmp](base::Error e) {
    ::unlink(tmp.c_str());
    return base::Err(std::move(e));
  };
  // The umask may have narrowed the mode; the file gets exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", tmp, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathError("write", tmp, errno));
    }
    // A write may take only part of the data; the next one continues from here.
    off += static_cast<size_t>(n);
  }
  // Synced before the rename, so that after a crash the final name does not lead to content that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  if (fd.release_and_close() != 0) return fail(PathError("close", tmp, errno));
  // Both names are in one directory, so the rename is atomic and readers meet the old or the new
  // file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(PathError("rename", tmp + " " + path, errno));

  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dirfd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return base::Ok();
}

base::Result<PathInfo> InspectPath(const std::string& path) {
  PathInfo out;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return base::Err(PathError("stat", path, errno));
  }
  out.present = true;
  // For a link, stat overwrites the link's own data with the target's. A dangling link returns
  // present but not regular, which readRecord treats as unusable rather than missing.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return base::Err(PathError("stat", path, errno));
  }
  out.regular = S_ISREG(st.st_mode);
  if (out.regular) out.size = static_cast<uint64_t>(st.st_size);
  return out;
}

bool WorthKeeping(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size > 0);
}

base::Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Err(PathError("rename", from + " " + to, errno));
  return base::Ok();
}

std::string MachineHostName() {
  // One byte more than gethostname is told of stays zero, so the text is terminated even if a long
  // name is cut.
  std::array<char, 257> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

std::string_view BuildPlatformToken() { return "linux"; }

}  // namespace tessaro::profile
