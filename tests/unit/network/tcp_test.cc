// The network layer's TCP calls on both systems: connections made in the
// background, refusals with the texts Linux gives, an end that the peer
// reads, and a listening port that a second listener cannot share.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "network/connect_wait.h"
#include "network/socket_sys.h"
#include "tests/unit/loopback_tcp.h"

namespace tessaro::network {
namespace {

namespace sys = network::sys;

TEST(TCPStreams, ARefusedConnectionEndsWithTheLinuxTexts) {
  uint16_t port = 0;
  loopback::CloseTCP(loopback::ListenLoopbackTCP(1, &port));  // nothing listens there now
  int fd = sys::NewStreamSocket(AF_INET);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = sys::StartConnect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (err != 0 && sys::ConnectPending(err)) {
    // The relay's wait: it ends on the refusal, long before its deadline.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto ready = WaitForConnect(*ctx, fd);
    cancel();
    ASSERT_TRUE(ready.has_value()) << ready.error().Message();
    err = sys::PendingError(fd);
  }
  sys::CloseSocket(fd);
  EXPECT_TRUE(sys::ConnectionRefused(err)) << err;
  EXPECT_FALSE(sys::HostUnreachable(err));
  EXPECT_EQ(sys::StrError(err), "Connection refused");
  EXPECT_EQ(sys::ErrorText(err), "connection refused");
}

TEST(TCPStreams, BytesTravelBothWaysAndAShutdownIsTheEndThePeerReads) {
  uint16_t port = 0;
  int listener = loopback::ListenLoopbackTCP(4, &port);
  ASSERT_GE(listener, 0);
  int client = loopback::ConnectLoopbackTCP(port);
  ASSERT_GE(client, 0);
  int server = loopback::AcceptTCP(listener, 5000);
  ASSERT_GE(server, 0);
  ASSERT_TRUE(sys::PrepareConnectedStream(client));

  const std::string ping = "ping", pong = "pong!";
  ASSERT_TRUE(loopback::WriteAll(client, ping.data(), ping.size()));
  char buf[64];
  ASSERT_EQ(loopback::ReadSome(server, buf, sizeof buf, 5000), static_cast<long>(ping.size()));
  EXPECT_EQ(std::string(buf, ping.size()), ping);
  ASSERT_TRUE(loopback::WriteAll(server, pong.data(), pong.size()));
  ASSERT_EQ(loopback::ReadSome(client, buf, sizeof buf, 5000), static_cast<long>(pong.size()));
  EXPECT_EQ(std::string(buf, pong.size()), pong);

  sys::ShutdownStream(client, false);
  EXPECT_EQ(loopback::ReadSome(server, buf, sizeof buf, 5000), 0);
  loopback::CloseTCP(client);
  loopback::CloseTCP(server);
  loopback::CloseTCP(listener);
}

TEST(TCPStreams, AListeningPortIsNotShared) {
  uint16_t port = 0;
  int first = loopback::ListenLoopbackTCP(1, &port);
  ASSERT_GE(first, 0);
  int second = sys::NewStreamSocket(AF_INET);
  ASSERT_GE(second, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_FALSE(sys::BindAndListen(second, reinterpret_cast<sockaddr*>(&at), sizeof at, 1));
  EXPECT_EQ(sys::ErrorText(sys::LastError()), "address already in use");
  sys::CloseSocket(second);
  loopback::CloseTCP(first);
}

}  // namespace
}  // namespace tessaro::network
