// The console's HTTP server and the descriptor limit of a Linux service.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "http_server_fixture.h"

namespace tessaro::webui {
namespace {

// A service starts with a soft descriptor limit of 1,024 under a higher hard
// one; the caps must not shrink to fit the soft one.
TEST_F(HTTPServer, DescriptorLimitIsRaisedForTheCaps) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 4096) GTEST_SKIP() << "hard limit too low";
  rlimit low = before;
  low.rlim_cur = 600;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  httpLimits l;
  l.maxConnections = 2048;
  start(l);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(srv->Limits().maxConnections, 2048u);
  EXPECT_GE(now.rlim_cur, 2048u);
  EXPECT_LE(srv->Limits().maxStreams, srv->Limits().maxConnections);
}

}  // namespace
}  // namespace tessaro::webui
