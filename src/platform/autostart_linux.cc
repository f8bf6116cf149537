/*
 * Turns start-at-login on and off by replacing or deleting one desktop entry, and reads that entry
 * back to tell whether it is in force. Getter and setter both compute the path from the
 * environment on every call, so a changed XDG_CONFIG_HOME or HOME points them at a different
 * entry. The file is the only state. Turning on resolves the running executable, escapes it into
 * the Exec value, makes the directory and only then writes.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "platform/files.h"

namespace tessaro::platform {

namespace {

constexpr const char* kEntryFile = "Tessaro.desktop";
constexpr const char* kEntryTempPrefix = ".Tessaro.desktop-";
constexpr mode_t kEntryMode = 0644;
// New directories below the user's configuration home are private to the user.
constexpr mode_t kConfigDirMode = 0700;
// A real entry is a few hundred bytes; anything far larger is not ours.
constexpr std::streamsize kMaxEntryBytes = 64 * 1024;

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::Err(SysError("readlink", "/proc/self/exe", errno));
  // readlink cuts a long target without an error, so a completely filled buffer may hold a
  // shortened path and counts as too long.
  if (n == ssize_t(sizeof buf)) return base::Err(SysError("readlink", "/proc/self/exe", ENAMETOOLONG));
  return std::string(buf, size_t(n));
}

// A file that cannot be opened gives empty text, which GetAutoStart then reads as "off". Text past
// the size limit is ignored.
std::string readEntry(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string text(size_t(kMaxEntryBytes), '\0');
  in.read(text.data(), kMaxEntryBytes);
  text.resize(size_t(in.gcount()));
  return text;
}

}  // namespace

std::string AutoStartEntryPath() {
  std::string configHome = EnvValue("XDG_CONFIG_HOME");
  // A relative value is passed over: "conf" with HOME=/home/u still gives
  // /home/u/.config/autostart/Tessaro.desktop.
  if (configHome.empty() || configHome[0] != '/') {
    std::string home = EnvValue("HOME");
    if (home.empty()) return "";
    configHome = (std::filesystem::path(home) / ".config").string();
  }
  return (std::filesystem::path(configHome) / "autostart" / kEntryFile).string();
}

// Escapes in two passes, and their order matters because the second must double the backslashes
// added by the first. For /opt/a$b the first pass gives "/opt/a\$b" --minimized and the second
// "/opt/a\\$b" --minimized. A backslash in the path ends up as four.
std::string AutoStartExecValue(std::string_view exe) {
  // Inside a quoted argument these four characters take a backslash.
  std::string quoted = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A literal percent sign would be read as a field code.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" --minimized";
  // The value itself is a desktop-entry string, with its own escapes on top.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

bool GetAutoStart() {
  std::string path = AutoStartEntryPath();
  if (path.empty()) return false;
  bool inMainGroup = false;
  bool hasExec = false;
  bool hidden = false;
  std::istringstream lines(readEntry(path));
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Keys count only while the main group is open; any other group header closes it, so an Exec
      // line further down in another group is ignored.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    // The last Exec line decides, and an empty one clears the flag. A "hidden" mark, once seen,
    // stays.
    if (key == "Exec") hasExec = !value.empty();
    // Desktops switch an entry off by marking it rather than deleting it.
    if (key == "Hidden" && value == "true") hidden = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") hidden = true;
  }
  return hasExec && !hidden;
}

base::Status SetAutoStart(bool on) {
  std::string path = AutoStartEntryPath();
  if (path.empty()) return base::Err("no home directory for the autostart entry");
  if (!on) {
    // An entry that is already gone is success, so turning off twice works.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Err(SysError("remove", path, errno));
    return base::Ok();
  }
  auto exe = executablePath();
  if (!exe) return base::Err(exe.error());
  // Must come before the write, which creates its temporary file in this same directory.
  if (auto st = MkdirAll(std::filesystem::path(path).parent_path().string(), kConfigDirMode); !st) return st;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tessaro\n"
      "Comment=Tessaro 家庭直连\n"
      "Exec=" +
      AutoStartExecValue(*exe) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(path, entry, kEntryMode, kEntryTempPrefix);
}

}  // namespace tessaro::platform
