#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/service_notify.h"
#include "platform/shell.h"

namespace tessaro::platform {
namespace {

// A service manager's notification socket at a path of its own, named in
// NOTIFY_SOCKET for as long as it lives.
class NotifySocketFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tessaro-notify-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "notify").string();
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof addr.sun_path);
    path_.copy(addr.sun_path, path_.size());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char* old = std::getenv("NOTIFY_SOCKET");
    if (old != nullptr) saved_ = old;
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", saved_.c_str(), 1);
    }
    if (fd_ >= 0) close(fd_);
    std::filesystem::remove_all(dir_);
  }
  // The next message, or "" when none comes within a second.
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return "";
    char buf[1024];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

  std::filesystem::path dir_;
  std::string path_;
  std::string saved_;
  int fd_ = -1;
};

TEST_F(NotifySocketFixture, ReadyThenStopping) {
  EXPECT_TRUE(notifyServiceReady("UDP 49295\nsecond line"));
  EXPECT_EQ(Receive(), "READY=1\nSTATUS=UDP 49295");
  EXPECT_TRUE(notifyServiceReady());
  EXPECT_EQ(Receive(), "READY=1");
  EXPECT_TRUE(notifyServiceStopping());
  EXPECT_EQ(Receive(), "STOPPING=1");
  // The variable stays for the messages that follow.
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), path_.c_str());
}

TEST_F(NotifySocketFixture, NothingOutsideANotifyService) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notifyServiceReady("UDP 49295"));
  EXPECT_FALSE(notifyServiceStopping());
  EXPECT_EQ(Receive(), "");
}

// A systemd tool that fails sends ERRNO= to $NOTIFY_SOCKET: the programs the
// relay starts must not see it.
TEST_F(NotifySocketFixture, StartedProgramsDoNotSeeTheServiceManagersSocket) {
  setenv("WATCHDOG_USEC", "1000000", 1);
  const char* report =
      "echo \"${NOTIFY_SOCKET-none} ${WATCHDOG_USEC-none} ${HOME-none}\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"";
  ASSERT_TRUE(SpawnDetached({"/bin/sh", "-c", report, (dir_ / "opener").string()}));
  std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "none";
  std::string line;
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::ifstream in(dir_ / "opener");
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(line, "none none " + home);
  unsetenv("WATCHDOG_USEC");
  // The socket is still this process's own.
  EXPECT_TRUE(notifyServiceStopping());
  EXPECT_EQ(Receive(), "STOPPING=1");
}

}  // namespace
}  // namespace tessaro::platform
