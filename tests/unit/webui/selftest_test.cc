// The release self-test runs against the real relay and console on loopback.
#include "cmd/tessaro/selftest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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
  // A temporary directory of this test's own, so the sanitizer copies of this
  // binary running beside it cannot be counted as leftovers.
  std::string privateTmp = (std::filesystem::temp_directory_path() / "tessaro-selftest-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(privateTmp.data()), nullptr);
  const char* oldTmp = getenv("TMPDIR");
  std::string savedTmp = oldTmp ? oldTmp : "";
  setenv("TMPDIR", privateTmp.c_str(), 1);
  size_t before = selftestDirs();
  for (const char* platform : {"", "nas", "not-a-platform"}) {
    auto st = runSelfTest(platform);
    EXPECT_TRUE(st) << platform << ": " << (st ? "" : st.error().Message());
  }
  EXPECT_EQ(selftestDirs(), before);
  if (oldTmp) {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(privateTmp);
}

}  // namespace
}  // namespace tessaro::cmd
