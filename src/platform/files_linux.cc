#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/files.h"

namespace tessaro::platform {

base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Works from the top down by recursion: for /home/u/.config/autostart with only /home/u present,
// it makes .config and then autostart.
base::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Err(SysError("mkdir", dir, ENOTDIR));
  }
  std::filesystem::path p(dir);
  std::filesystem::path parent = p.parent_path();
  // Stop at the root and at a relative path's first component.
  if (!parent.empty() && parent != p) {
    if (auto made = MkdirAll(parent.string(), mode); !made) return made;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory since the first check; that still counts as
    // success.
    if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Err(SysError("mkdir", dir, err));
  }
  return base::Ok();
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             std::string_view tempPrefix) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  // The temporary file sits beside the target because a rename cannot cross file systems.
  std::string temp = dir + "/" + std::string(tempPrefix) + "XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::Err(SysError("create temporary file in", dir, errno));

  auto fail = [&](std::string_view op, int err) -> base::Status {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return base::Err(SysError(op, temp, err));
  };

  size_t done = 0;
  // write may take only part of the data, so each round continues after the bytes already done.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += size_t(n);
  }
  // mkostemp creates the file with mode 0600; fchmod sets the exact mode, unaffected by the umask.
  if (fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (fsync(fd) != 0) return fail("sync", errno);
  int closed = close(fd);
  // Marks the descriptor as closed, so that fail does not close the number again.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return base::Err(SysError("rename", path, err));
  }
  return base::Ok();
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

std::string DirName(std::string_view path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace tessaro::platform
