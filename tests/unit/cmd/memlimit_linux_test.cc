#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "cmd/tessaro/memlimit.h"

namespace tessaro::cmd {
namespace {

// Faulting in the pages of a mapped file leaves the program's own figure where it
// was; as many anonymous pages raise it by about their size.
TEST(MemoryCeiling, CountsTheProgramsOwnPagesOnly) {
  constexpr size_t kSize = size_t(16) << 20;
  char path[] = "/tmp/tessaro-memlimit-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(ftruncate(fd, kSize), 0);
  const std::string chunk(1 << 20, 'x');
  for (size_t off = 0; off < kSize; off += chunk.size()) {
    ASSERT_EQ(pwrite(fd, chunk.data(), chunk.size(), off), ssize_t(chunk.size()));
  }

  int64_t before = programResidentBytes();
  ASSERT_GT(before, 0);
  // The kernel faults the pages in (MAP_POPULATE): reading them here would
  // also touch a sanitizer's shadow memory, which is anonymous.
  void* file = mmap(nullptr, kSize, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  ASSERT_NE(file, MAP_FAILED);
  int64_t withFile = programResidentBytes();
  EXPECT_LT(withFile - before, int64_t(4) << 20);

  void* anon =
      mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  ASSERT_NE(anon, MAP_FAILED);
  int64_t withAnon = programResidentBytes();
  EXPECT_GT(withAnon - withFile, int64_t(12) << 20);

  munmap(anon, kSize);
  munmap(file, kSize);
  close(fd);
}

}  // namespace
}  // namespace tessaro::cmd
