/*
 * Works out the user's configuration directory as a path, without creating it. An absolute
 * XDG_CONFIG_HOME is used directly; otherwise ".config" is appended to HOME or, failing that, to
 * the home in the password database.
 */
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "profile/config_store.h"

namespace tessaro::profile {

namespace {

constexpr std::string_view kAppDirName = "Tessaro";
constexpr size_t kPasswdBufferBytes = 16 * 1024;

std::string passwdHome() {
  std::array<char, kPasswdBufferBytes> buf{};
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry also returns 0, with `found` null, so both are tested. The entry's strings lie
  // in buf, hence the returned copy.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

}  // namespace

base::Result<std::string> DefaultConfigDir() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG rules and are ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
      base = home;
    } else if (std::string dir = passwdHome(); !dir.empty()) {
      base = std::move(dir);
    } else {
      return base::Err("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    base += "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // With trailing slashes removed, "/srv/cfg//" gives "/srv/cfg/Tessaro".
  return base + "/" + std::string(kAppDirName);
}

}  // namespace tessaro::profile
