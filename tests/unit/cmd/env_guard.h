// Sets environment variables for one test and restores the previous values.
// Every TESSARO_ variable the entry reads starts out unset, so the machine's
// own environment never leaks into a case.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Changes the environment of the whole process, so no other thread may read or set variables
// meanwhile. Guards that overlap must end in reverse order, or an older value is overwritten by a
// newer one.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : kEntryVariables) Unset(name);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      // No value means the variable was unset before; one that was set but empty is put back as
      // empty.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // A copy would restore the same variables a second time.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  static constexpr const char* kEntryVariables[] = {
      "TESSARO_HEADLESS",        "TESSARO_PORT",
      "TESSARO_CONFIG_DIR",      "TESSARO_UI_ADDR",
      "TESSARO_LAN_UI",          "TESSARO_UI_TOKEN",
      "TESSARO_PLATFORM",        "TESSARO_NAME",
      "TESSARO_BIND_INTERFACE",  "TESSARO_PS5_IPS",
      "TESSARO_PS5_IP",          "TESSARO_PRESETS",
      "TESSARO_ALLOW_TCP_PORTS", "TESSARO_ALLOW_UDP_PORTS",
      "TESSARO_MAX_SESSIONS",    "TESSARO_LOW_MEM",
      "TESSARO_MEM_LIMIT",       "TESSARO_LOG_DIR",
  };
  void remember(const std::string& name) {
    // Only the first value counts: if the constructor cleared "5" and the test then set "abc", "5"
    // must come back. That is why remember runs before each change.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};
