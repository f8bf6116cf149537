#include <fcntl.h>
#include <fmt/format.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/keep_awake.h"

namespace tessaro::platform {

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kInhibitWhat = "sleep";
constexpr const char* kInhibitWho = "Tessaro";
constexpr const char* kInhibitWhy = "Tessaro 家庭直连正在运行";
constexpr const char* kInhibitMode = "block";
// The call normally answers at once; a bus that hangs must not hold up the
// relay's start for long.
constexpr uint64_t kInhibitCallTimeoutUsec = 5'000'000;

// D-Bus errors that mean "nobody here to ask" rather than "asked and refused".
bool loginManagerAbsent(std::string_view name) {
  return name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
         name == SD_BUS_ERROR_UNKNOWN_METHOD || name == SD_BUS_ERROR_UNKNOWN_OBJECT ||
         name == SD_BUS_ERROR_UNKNOWN_INTERFACE || name == SD_BUS_ERROR_NO_REPLY ||
         name == SD_BUS_ERROR_TIMEOUT || name == SD_BUS_ERROR_DISCONNECTED;
}

int openBus(const std::string& address, sd_bus** bus) {
  if (address.empty()) return sd_bus_open_system(bus);
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r < 0) return r;
  if ((r = sd_bus_set_address(b, address.c_str())) < 0 || (r = sd_bus_set_bus_client(b, 1)) < 0 ||
      (r = sd_bus_start(b)) < 0) {
    sd_bus_unref(b);
    return r;
  }
  *bus = b;
  return 0;
}

}  // namespace

bool KeepAwake::Request() {
  std::lock_guard<std::mutex> lock(mu_);
  if (lockFd_ >= 0) return true;
  sd_bus* bus = nullptr;
  if (openBus(busAddress_, &bus) < 0) return false;  // no bus: nothing to ask
  sd_bus_set_method_call_timeout(bus, kInhibitCallTimeoutUsec);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kLogindService, kLogindPath, kLogindManager, "Inhibit", &error, &reply,
                             "ssss", kInhibitWhat, kInhibitWho, kInhibitWhy, kInhibitMode);
  if (r < 0) {
    std::string_view name = error.name != nullptr ? error.name : "";
    if (!name.empty() && !loginManagerAbsent(name)) {
      refusal_ =
          fmt::format("系统未允许 Tessaro 阻止休眠（{}），空闲时电脑可能进入睡眠，远程串流随之中断", name);
    }
  } else {
    int fd = -1;
    // The reply owns the descriptor it carries: keep a copy of our own.
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) lockFd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lockFd_ >= 0) refusal_.clear();
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return lockFd_ >= 0;
}

void KeepAwake::Withdraw() {
  std::lock_guard<std::mutex> lock(mu_);
  if (lockFd_ < 0) return;
  ::close(lockFd_);
  lockFd_ = -1;
}

bool KeepAwake::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lockFd_ >= 0;
}

std::string KeepAwake::Refusal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refusal_;
}

}  // namespace tessaro::platform
