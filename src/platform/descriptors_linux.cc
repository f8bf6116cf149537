#include <sys/resource.h>

#include <algorithm>

#include "platform/descriptors.h"

namespace tessaro::platform {

// A service often starts with a soft limit of 1,024 under a far higher hard
// one: the soft limit is raised as far as asked (nothing in the process uses
// select, which could not take descriptors past 1,023).
uint64_t RaiseDescriptorLimit(uint64_t want) {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0) return 0;
  if (nofile.rlim_cur == RLIM_INFINITY) return 0;
  rlim_t wanted = static_cast<rlim_t>(want);
  if (nofile.rlim_cur < wanted) {
    rlimit raised = nofile;
    raised.rlim_cur = nofile.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, nofile.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) nofile = raised;
  }
  return nofile.rlim_cur;
}

}  // namespace tessaro::platform
