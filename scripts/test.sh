#!/usr/bin/env bash
# Builds the tool and the simulator and runs every check: the format check,
# the normal build and its tests, clang-tidy over src/, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows build,
# run under Wine, then the tool in a QEMU guest (scripts/test_qemu.sh).
# Every build treats warnings as errors (ORVEX_WERROR=OFF in the
# environment turns that off). Ends with one line, "N passed, N failed",
# over the tests of every stage, each check counting as one.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
orvex_need_packages "${ORVEX_BUILD_PACKAGES[@]}" "${ORVEX_TEST_PACKAGES[@]}"

export ORVEX_WERROR=${ORVEX_WERROR:-ON}  # scripts/test_windows.sh reads it too
jobs=$(nproc 2>/dev/null || echo 2)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
passed=0
failed=0

# A check that passes or fails as a whole.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}

# Counts from ctest's closing line in the log $1; without one (a build that
# failed, no test found) the stage counts as one failure.
count_ctest() {
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  local f total
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - f))
  failed=$((failed + f))
}

# The names of the tests a ctest log $1 lists as failed, one a line.
failed_tests() {
  sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception|Not Run)\)$/\1/p' "$1"
}

# Tests that failed once and passed when run again, by stage: named in the
# closing lines, never passed over in silence.
second_tries=()

# Configures, builds and tests one preset; the tests are asked for, so a
# missing GoogleTest fails the configure. The end-to-end tests hold a real
# 100 ms reply time-out against a simulated module on the same host, so a
# failed test is run once more, alone: one that passes then counts as passed
# and is listed at the end; one that fails again counts as failed.
build_and_test() {
  local preset=$1
  local log="$logs/$preset.txt"
  : >"$log"
  if cmake --preset "$preset" -DORVEX_BUILD_TESTS=ON -DORVEX_WERROR="$ORVEX_WERROR" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs"; then
    ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log" || true
    local first_failed total
    first_failed=$(failed_tests "$log")
    total=$(sed -nE 's/.* tests? failed out of ([0-9]+).*/\1/p' "$log" | tail -n 1)
    if [ -n "$total" ] && [ -n "$first_failed" ] && [ "$(wc -l <<<"$first_failed")" -le 5 ]; then
      echo "== $preset: running the failed tests once more, alone"
      local retry_log="$logs/$preset-retry.txt"
      ctest --preset "$preset" --rerun-failed -j 1 2>&1 | tee "$retry_log" || true
      local again
      again=$(failed_tests "$retry_log")
      # A second run that did not end with its summary proves nothing.
      grep -qE 'tests? failed out of' "$retry_log" || again=$first_failed
      local t
      while IFS= read -r t; do
        grep -qxF -- "$t" <<<"$again" || second_tries+=("$preset: $t")
      done <<<"$first_failed"
      # The counts: the whole stage's total, less what failed the second time.
      local f
      f=$(grep -c . <<<"$again" || true)
      passed=$((passed + total - f))
      failed=$((failed + f))
      return
    fi
  fi
  count_ctest "$log"
}

echo "== format check"
check "format check" bash scripts/format_check.sh

echo "== build (release) and tests"
build_and_test default

echo "== clang-tidy over src/"
check "clang-tidy" bash scripts/tidy_check.sh build

echo "== build (address + undefined-behaviour sanitizers) and tests"
build_and_test asan

echo "== Windows build (mingw-w64) and its tests under Wine"
win_log="$logs/windows.txt"
win_status=0
bash scripts/test_windows.sh 2>&1 | tee "$win_log" || win_status=$?
win_passed=$(sed -nE 's/^Wine suite: ([0-9]+) passed, ([0-9]+) failed$/\1/p' "$win_log" | tail -n 1)
win_failed=$(sed -nE 's/^Wine suite: ([0-9]+) passed, ([0-9]+) failed$/\2/p' "$win_log" | tail -n 1)
while IFS= read -r t; do second_tries+=("${t#PASSED ON A SECOND TRY: }"); done < <(grep '^PASSED ON A SECOND TRY: ' "$win_log" || true)
passed=$((passed + ${win_passed:-0}))
failed=$((failed + ${win_failed:-0}))
# A failure before or after the suite (build, static-link check) counts once.
if [ "$win_status" -ne 0 ] && [ "${win_failed:-0}" -eq 0 ]; then
  failed=$((failed + 1))
fi

# The tool against a real USB serial driver in a QEMU guest: its own stage,
# its own packages, its cases counted here (a failure outside them, once).
echo "== the tool in a QEMU guest against the kernel's USB serial driver"
qemu_log="$logs/qemu.txt"
qemu_status=0
bash scripts/test_qemu.sh 2>&1 | tee "$qemu_log" || qemu_status=$?
qemu_passed=$(sed -nE 's/^QEMU stage: ([0-9]+) passed, ([0-9]+) failed$/\1/p' "$qemu_log" | tail -n 1)
qemu_failed=$(sed -nE 's/^QEMU stage: ([0-9]+) passed, ([0-9]+) failed$/\2/p' "$qemu_log" | tail -n 1)
while IFS= read -r t; do second_tries+=("${t#PASSED ON A SECOND TRY: }"); done < <(grep '^PASSED ON A SECOND TRY: QEMU' "$qemu_log" || true)
passed=$((passed + ${qemu_passed:-0}))
failed=$((failed + ${qemu_failed:-0}))
if [ "$qemu_status" -ne 0 ] && [ "${qemu_failed:-0}" -eq 0 ]; then
  failed=$((failed + 1))
fi

echo
for t in "${second_tries[@]}"; do echo "PASSED ON A SECOND TRY: $t"; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
