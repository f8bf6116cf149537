// The desktop calls of the tessaro executable, which carries no toolkit: a
// desktop start is handed over to tessaro-desktop beside it, and without that
// program (or without a graphical session) desktop mode runs the headless loop.
#ifdef TESSARO_DESKTOP_LIBRARY

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/tessaro/desktop.h"
#include "cmd/tessaro/run.h"

namespace tessaro::cmd {

namespace {

constexpr const char* kDesktopProgram = "tessaro-desktop";

bool hasGraphicalSession() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

// This process's arguments as the kernel keeps them, program name first.
std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
  std::FILE* f = std::fopen("/proc/self/cmdline", "re");
  if (f == nullptr) return args;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

}  // namespace

void handOverToDesktopProgram() {
  if (!hasGraphicalSession()) return;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::filesystem::path desktop = self.parent_path() / kDesktopProgram;
  if (::access(desktop.c_str(), X_OK) != 0) return;
  std::vector<std::string> args = ownArguments();
  if (args.empty()) return;
  args[0] = desktop.string();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(desktop.c_str(), argv.data());
  // Not replaced: run on without the shell.
}

bool desktopShellAvailable() { return false; }

void requestDesktopShow() {}

void runPlatformApp(relay::RelayServer& relay, std::function<void()> consoleChanged,
                    const std::string& consoleBaseURL, bool minimized, const DesktopOptions& options) {
  (void)consoleChanged;
  (void)minimized;
  auto stop = options.stop ? options.stop : base::Context::Background();
  runHeadless(relay, consoleBaseURL, false, stop);
}

}  // namespace tessaro::cmd

#endif  // TESSARO_DESKTOP_LIBRARY
