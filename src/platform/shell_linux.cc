#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/service_notify.h"
#include "platform/shell.h"

namespace tessaro::platform {

namespace {

constexpr const char* kOpener = "xdg-open";

}  // namespace

base::Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Err("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The browser gets only the standard streams, not the console's sockets or
  // anything else this process happens to hold open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> env = childEnvironment();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Err(SysError("start", argv[0], rc));
  // The opener usually hands over to the browser and ends at once; it must not
  // stay behind as a zombie.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return base::Ok();
}

base::Status shellExecuteWith(const Launcher& launch, std::string_view verb, std::string_view file,
                              std::string_view params, ShowMode show) {
  (void)show;
  if (auto ok = checkOpenRequest(verb, file, params); !ok) return ok;
  return launch({kOpener, std::string(file)});
}

base::Status shellExecute(std::string_view verb, std::string_view file, std::string_view params,
                          ShowMode show) {
  return shellExecuteWith(SpawnDetached, verb, file, params, show);
}

}  // namespace tessaro::platform
