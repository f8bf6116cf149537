// The keep-awake request against a login manager of the test's own: a
// private dbus-daemon and, on it, an org.freedesktop.login1 object whose
// Inhibit answers as the case says (a lock descriptor, a refusal, or nobody
// owning the name).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/keep_awake.h"

extern char** environ;

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Answer { Grant, Refuse, Absent };

// A dbus-daemon on a socket in a fresh directory, ended with the fixture.
class PrivateBus {
 public:
  PrivateBus() {
    dir_ = fs::temp_directory_path() /
           ("tessaro_bus_" + std::to_string(getpid()) + "_" + std::to_string(++count_));
    fs::create_directories(dir_);
    address = "unix:path=" + (dir_ / "bus").string();
    std::string addrArg = "--address=" + address;
    std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--nosyslog", addrArg};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Its complaints about descriptor limits are no business of the test's.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &quiet, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&quiet);
    for (int i = 0; i < 500 && pid_ > 0 && !fs::exists(dir_ / "bus"); ++i) std::this_thread::sleep_for(10ms);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool Up() const { return pid_ > 0 && fs::exists(dir_ / "bus"); }

  std::string address;

 private:
  static inline int count_ = 0;
  fs::path dir_;
  pid_t pid_ = 0;
};

// org.freedesktop.login1.Manager.Inhibit on the bus, served by a thread.
class FakeLogind {
 public:
  FakeLogind(const std::string& address, Answer answer) : answer_(answer) {
    if (answer == Answer::Absent) return;
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 kVtable, this) < 0) {
      bus_ = sd_bus_flush_close_unref(bus_);
      return;
    }
    serving_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) return;
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeLogind() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    sd_bus_flush_close_unref(bus_);
    for (int fd : readEnds_) close(fd);
  }
  bool Serving() const { return answer_ == Answer::Absent || bus_ != nullptr; }

  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The read end of the pipe whose write end the last granted call handed out.
  int LastLockReadEnd() {
    std::lock_guard<std::mutex> lock(mu_);
    return readEnds_.empty() ? -1 : readEnds_.back();
  }

 private:
  static int onInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    std::lock_guard<std::mutex> lock(self->mu_);
    self->calls_.push_back({what, who, why, mode});
    if (self->answer_ == Answer::Refuse) {
      return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -errno;
    self->readEnds_.push_back(p[0]);
    int r = sd_bus_reply_method_return(m, "h", p[1]);
    close(p[1]);  // the reply carried a copy: the caller now holds the only one
    return r;
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  Answer answer_;
  sd_bus* bus_ = nullptr;
  std::thread serving_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<int> readEnds_;
};

// True once every copy of the pipe's write end is closed (the lock is given back).
bool lockReleased(int readEnd, std::chrono::milliseconds wait) {
  pollfd p{readEnd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLHUP) != 0;
}

TEST(KeepAwake, AsksTheLoginManagerAndSaysOnlyARealRefusal) {
  struct Case {
    Answer answer;
    bool held;
    bool refused;
  };
  for (const Case& c : {Case{Answer::Grant, true, false}, Case{Answer::Refuse, false, true},
                        Case{Answer::Absent, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    PrivateBus bus;
    ASSERT_TRUE(bus.Up()) << "dbus-daemon did not start";
    FakeLogind logind(bus.address, c.answer);
    ASSERT_TRUE(logind.Serving());
    KeepAwake request(bus.address);
    EXPECT_EQ(request.Request(), c.held);
    EXPECT_EQ(request.Held(), c.held);
    EXPECT_EQ(!request.Refusal().empty(), c.refused) << request.Refusal();
    if (c.refused) {
      EXPECT_NE(request.Refusal().find("AccessDenied"), std::string::npos) << request.Refusal();
      EXPECT_EQ(request.Refusal().find("Permission denied"), std::string::npos)
          << "the bus's own text stays out of our line";
    }
    if (c.answer == Answer::Absent) continue;
    auto calls = logind.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"sleep", "Tessaro", "Tessaro 家庭直连正在运行", "block"}));
  }
}

TEST(KeepAwake, TheLockIsHeldUntilWithdrawnAndNeverHandedToChildren) {
  PrivateBus bus;
  ASSERT_TRUE(bus.Up());
  FakeLogind logind(bus.address, Answer::Grant);
  ASSERT_TRUE(logind.Serving());
  KeepAwake request(bus.address);
  ASSERT_TRUE(request.Request());
  EXPECT_TRUE(request.Request()) << "a second request keeps the lock it has";
  EXPECT_EQ(logind.Calls().size(), 1u);
  int readEnd = logind.LastLockReadEnd();
  ASSERT_GE(readEnd, 0);
  EXPECT_FALSE(lockReleased(readEnd, 0ms)) << "the caller holds the lock";

  // A program started now must not keep the lock after the relay gives it back.
  pid_t child = 0;
  char* sleepArgs[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, sleepArgs, environ), 0);
  request.Withdraw();
  EXPECT_FALSE(request.Held());
  EXPECT_TRUE(lockReleased(readEnd, 5000ms)) << "withdrawing gives the lock back";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  request.Withdraw();  // idempotent

  ASSERT_TRUE(request.Request()) << "a later start takes a new lock";
  EXPECT_EQ(logind.Calls().size(), 2u);
}

TEST(KeepAwake, NoBusIsNoRefusal) {
  KeepAwake request("unix:path=/nonexistent/tessaro-no-bus");
  EXPECT_FALSE(request.Request());
  EXPECT_EQ(request.Refusal(), "");
  request.Withdraw();
}

// The process-wide request (the relay's) says a refusal once, however often
// the relay starts.
TEST(KeepAwake, TheProcessRequestHandsOutItsRefusalOnce) {
  PrivateBus bus;
  ASSERT_TRUE(bus.Up());
  FakeLogind logind(bus.address, Answer::Refuse);
  ASSERT_TRUE(logind.Serving());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
  EXPECT_FALSE(RequestKeepAwake());
  std::string first = TakeKeepAwakeRefusal();
  EXPECT_FALSE(RequestKeepAwake());
  std::string second = TakeKeepAwakeRefusal();
  WithdrawKeepAwake();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_NE(first, "");
  EXPECT_EQ(second, "");
  EXPECT_EQ(logind.Calls().size(), 2u);
}

}  // namespace
}  // namespace tessaro::platform
