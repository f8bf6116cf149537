#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cmd/tessaro/process.h"
#include "env_guard.h"

namespace tessaro::cmd {
namespace {

TEST(Process, StandardErrorIsTheJournalOnlyWhenItsStreamIsNamed) {
  struct stat st {};
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const std::string trailing = own + "x";
  struct Case {
    const char* value;  // nullptr: unset
    bool journal;
  };
  for (const Case& c : {Case{own.c_str(), true}, Case{other.c_str(), false}, Case{nullptr, false},
                        Case{"", false}, Case{"garbage", false}, Case{trailing.c_str(), false}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    EnvGuard env;
    if (c.value != nullptr) {
      env.Set("JOURNAL_STREAM", c.value);
    } else {
      env.Unset("JOURNAL_STREAM");
    }
    EXPECT_EQ(stderrIsJournal(), c.journal);
  }
}

}  // namespace
}  // namespace tessaro::cmd
