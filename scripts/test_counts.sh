# Sourced by scripts/test.sh and scripts/test_windows.sh: how a test stage's
# log is counted, and the one routine by which a stage runs its failed tests
# once more. A test that did not run (it skipped itself, or is disabled) is
# counted as skipped, never as passed.

# The names of the tests a ctest log $1 lists as failed, one a line.
orvex_ctest_failed() {
  sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception|Not Run)\)$/\1/p' "$1"
}

# The names of the tests a ctest log $1 lists as not run by choice, one a
# line.
orvex_ctest_skipped() {
  sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \((Skipped|Disabled)\)$/\1/p' "$1"
}

# Adds a ctest log's counts to passed, failed and skipped: $1 the log, $2
# how many of its failed tests failed again (default: all of them). ctest's
# closing line counts a skipped test as passed; here it is skipped. Without
# that line (a build that failed, no test found) the stage counts as one
# failure.
orvex_count_ctest() {
  local total f s
  total=$(sed -nE 's/^[0-9]+% tests passed, [0-9]+ tests? failed out of ([0-9]+).*/\1/p' "$1" | tail -n 1)
  if [ -z "$total" ]; then
    failed=$((failed + 1))
    return
  fi
  f=${2:-$(orvex_ctest_failed "$1" | grep -c . || true)}
  s=$(orvex_ctest_skipped "$1" | grep -c . || true)
  passed=$((passed + total - f - s))
  failed=$((failed + f))
  skipped=$((skipped + s))
}

# A GoogleTest program's log $1: sets orvex_gtest_total (empty when the
# program did not end with its summary), orvex_gtest_failed (the failed
# tests' names, one a line) and orvex_gtest_skipped (how many skipped).
orvex_gtest_counts() {
  local name='([A-Za-z0-9_/]+\.[A-Za-z0-9_/]+)( .*)?$'
  orvex_gtest_total=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$1" | tail -n 1)
  orvex_gtest_failed=$(sed -nE "s/^\[  FAILED  \] $name/\1/p" "$1" | sort -u)
  orvex_gtest_skipped=$(sed -nE "s/^\[  SKIPPED \] $name/\1/p" "$1" | sort -u | grep -c . || true)
}

# orvex_second_try STAGE MAX RUN_ONE FAILED
#   The end-to-end tests hold the tool's real 100 ms reply time-out against
#   a simulated module on the same host, so a rare stall of the host can
#   fail one of them. FAILED holds the names of the stage's failed tests,
#   one a line. With at most MAX of them, each runs once more, alone, as
#   `RUN_ONE NAME` (a command or function whose status is the test's): one
#   that passes then is named on a line "PASSED ON A SECOND TRY: STAGE:
#   NAME", so a flaky test is always seen, and added to the array
#   orvex_second_tries; one that fails again stays failed. With more than
#   MAX, none runs again. Sets orvex_failed_again to the number still failed.
orvex_second_tries=()
orvex_second_try() {
  local stage=$1 max=$2 run_one=$3 failed=$4
  orvex_failed_again=$(grep -c . <<<"$failed" || true)
  [ "$orvex_failed_again" -gt 0 ] && [ "$orvex_failed_again" -le "$max" ] || return 0
  local t
  while IFS= read -r t; do
    echo "== $stage: running $t once more, alone"
    if "$run_one" "$t"; then
      echo "PASSED ON A SECOND TRY: $stage: $t"
      orvex_second_tries+=("$stage: $t")
      orvex_failed_again=$((orvex_failed_again - 1))
    fi
  done <<<"$failed"
}
