// The test binaries' own main: how it counts a case that ran in a child of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/guest_fixture.h"

namespace {

// Bodies that the main below runs as a binary run by hand runs its cases.
TEST(TestMainChild, DISABLED_finishes) {}
TEST(TestMainChild, DISABLED_exits_0_midway) {
  std::fflush(stdout);
  _exit(0);
}
TEST(TestMainChild, DISABLED_skips) { GTEST_SKIP() << "skipped on purpose"; }
TEST(TestMainChild, DISABLED_fails) { ADD_FAILURE() << "failed on purpose"; }

TEST(TestMain, a_case_counts_passed_only_when_its_child_reports_its_end) {
  struct Case {
    const char* body;
    int rc;
    const char* line;  // the main's line for the case
    const char* why;   // at the end of a failed case's line
    const char* tally;
  } cases[] = {
      {"finishes", 0, "[       OK ]", nullptr, "1 passed, 0 failed, 0 skipped"},
      {"exits_0_midway", 1, "[  FAILED  ]", "exit 0 before the case ended", "0 passed, 1 failed, 0 skipped"},
      {"skips", 0, "[  SKIPPED ]", nullptr, "0 passed, 0 failed, 1 skipped"},
      {"fails", 1, "[  FAILED  ]", "exit 1", "0 passed, 1 failed, 0 skipped"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("TestMainChild.DISABLED_") + c.body;
    // A pattern, not one case's name, so that the main runs it in a child; and the
    // main's own switch for its children taken away, since this case is one.
    std::string out;
    const int rc = tw_test_run("env -u TW_TEST_CHILD " + tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) +
                                   " --gtest_also_run_disabled_tests --gtest_filter=" + tw_sh_quote(name + "*"),
                               &out);
    EXPECT_EQ(rc, c.rc) << c.body << "\n" << out;
    // The last: a failed case's own output comes before the main's line.
    const size_t at = out.rfind(std::string(c.line) + " " + name + " (");
    ASSERT_NE(at, std::string::npos) << c.body << "\n" << out;
    if (c.why) {
      const std::string line = out.substr(at, out.find('\n', at) - at);
      EXPECT_NE(line.find(std::string(" ms, ") + c.why + ")"), std::string::npos) << line;
    }
    EXPECT_NE(out.find(c.tally), std::string::npos) << c.body << "\n" << out;
  }
}

}  // namespace
