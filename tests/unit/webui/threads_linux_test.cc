// processThreadCount on Linux: the entries of /proc/self/task.
#include <dirent.h>

#include <cstddef>

#include "http_server_fixture.h"

namespace tessaro::webui {

size_t processThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

}  // namespace tessaro::webui
