// The counts scripts/test.sh and scripts/test_windows.sh end with: the shared
// counting routines (scripts/test_counts.sh) run by bash on small ctest and
// GoogleTest logs. A skipped test is counted as skipped, never as passed,
// and a failed test passes only by passing when run once more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e_fixtures.h"
#include "support/test_support.h"

namespace {

// A ctest log: five tests, two of which did not run, one failed.
const std::string CTEST_LOG =
    "1/5 Test #1: Foo.A ........***Skipped   0.00 sec\n"
    "\n"
    "80% tests passed, 1 tests failed out of 5\n"
    "\n"
    "Total Test time (real) =   0.02 sec\n"
    "\n"
    "The following tests did not run:\n"
    "\t  1 - Foo.A (Skipped)\n"
    "\t  2 - Foo.B (Disabled)\n"
    "\n"
    "The following tests FAILED:\n"
    "\t 12 - Scenarios/Bar.Run/3_name  # GetParam() = some case (Failed)\n"
    "Errors while running CTest\n";

// A GoogleTest program's log: four tests, one skipped, one failed.
const std::string GTEST_LOG =
    "[ RUN      ] WineTest.A\n"
    "[  SKIPPED ] WineTest.A (0 ms)\n"
    "[  FAILED  ] WineTest.B (10 ms)\n"
    "[==========] 4 tests from 1 test suite ran. (30 ms total)\n"
    "[  PASSED  ] 2 tests.\n"
    "[  SKIPPED ] 1 test, listed below:\n"
    "[  SKIPPED ] WineTest.A\n"
    "[  FAILED  ] 1 test, listed below:\n"
    "[  FAILED  ] WineTest.B\n";

// Runs `body` in bash with the routines sourced, the counters at 0, a log
// file holding `log`, and a second run that passes or fails as told.
tsup::RunResult counted(const std::string& log, const std::string& body, bool second_run_passes) {
  tsup::TempDir dir;
  std::string path = dir.file("log.txt");
  tsup::write_file(path, std::vector<uint8_t>(log.begin(), log.end()));
  std::string script = "set -euo pipefail\n. '" + std::string(ORVEX_SOURCE_DIR) +
                       "/scripts/test_counts.sh'\n"
                       "passed=0; failed=0; skipped=0; log='" +
                       path + "'\n" + "again() { echo \"again: $1\"; " + (second_run_passes ? "true" : "false") +
                       "; }\n" + body + "\necho \"$passed passed, $failed failed, $skipped skipped\"\n";
  return tsup::run_process({"bash", "-c", script});
}

const std::string CTEST_STAGE =
    "orvex_second_try default 5 again \"$(orvex_ctest_failed \"$log\")\"\n"
    "orvex_count_ctest \"$log\" \"$orvex_failed_again\"";

TEST(TestCounts, CtestStageCountsSkipsApartAndRetriesAFewFailures) {
  tsup::RunResult r = counted(CTEST_LOG, CTEST_STAGE, true);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "== default: running Scenarios/Bar.Run/3_name  # GetParam() = some case once more, alone\n"
            "again: Scenarios/Bar.Run/3_name  # GetParam() = some case\n"
            "PASSED ON A SECOND TRY: default: Scenarios/Bar.Run/3_name  # GetParam() = some case\n"
            "3 passed, 0 failed, 2 skipped\n");

  r = counted(CTEST_LOG, CTEST_STAGE, false);
  EXPECT_TRUE(tsup::ends_with(r.out,
                              "again: Scenarios/Bar.Run/3_name  # GetParam() = some case\n"
                              "2 passed, 1 failed, 2 skipped\n"))
      << r.out;

  // More failures than the stage retries: none runs again.
  r = counted(CTEST_LOG,
              "orvex_second_try default 0 again \"$(orvex_ctest_failed \"$log\")\"\n"
              "orvex_count_ctest \"$log\" \"$orvex_failed_again\"",
              true);
  EXPECT_EQ(r.out, "2 passed, 1 failed, 2 skipped\n");

  // No closing line (the build failed): one failure.
  r = counted("", CTEST_STAGE, true);
  EXPECT_EQ(r.out, "0 passed, 1 failed, 0 skipped\n");
}

TEST(TestCounts, GoogleTestLogCountsSkipsApart) {
  const std::string wine_stage =
      "orvex_gtest_counts \"$log\"\n"
      "orvex_second_try wine 3 again \"$orvex_gtest_failed\"\n"
      "passed=$((orvex_gtest_total - orvex_failed_again - orvex_gtest_skipped)); failed=$orvex_failed_again; "
      "skipped=$orvex_gtest_skipped";
  tsup::RunResult r = counted(GTEST_LOG, wine_stage, true);
  EXPECT_TRUE(tsup::ends_with(r.out, "PASSED ON A SECOND TRY: wine: WineTest.B\n3 passed, 0 failed, 1 skipped\n"))
      << r.out;
  r = counted(GTEST_LOG, wine_stage, false);
  EXPECT_TRUE(tsup::ends_with(r.out, "2 passed, 1 failed, 1 skipped\n")) << r.out;
}

}  // namespace
