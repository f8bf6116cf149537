// The release self-test runs against the real relay and console on loopback.
#include "cmd/tessaro/selftest.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tessaro::cmd {
namespace {

size_t selftestDirs() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (e.path().filename().string().rfind("tessaro-selftest-", 0) == 0) ++n;
  }
  return n;
}

TEST(SelfTest, PassesOnLoopbackAndLeavesNothingBehind) {
  size_t before = selftestDirs();
  for (const char* platform : {"", "nas", "not-a-platform"}) {
    auto st = runSelfTest(platform);
    EXPECT_TRUE(st) << platform << ": " << (st ? "" : st.error().Message());
  }
  EXPECT_EQ(selftestDirs(), before);
}

}  // namespace
}  // namespace tessaro::cmd
