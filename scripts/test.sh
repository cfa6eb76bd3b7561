#!/usr/bin/env bash
# Builds the tool and the simulator and runs every check: the format check,
# the normal build and its tests, clang-tidy over src/, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows build,
# run under Wine. Every build treats warnings as errors (ORVEX_WERROR=OFF in
# the environment turns that off). Ends with one line, "N passed, N failed",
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

# Configures, builds and tests one preset; the tests are asked for, so a
# missing GoogleTest fails the configure.
build_and_test() {
  local preset=$1
  local log="$logs/$preset.txt"
  : >"$log"
  if cmake --preset "$preset" -DORVEX_BUILD_TESTS=ON -DORVEX_WERROR="$ORVEX_WERROR" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs"; then
    ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log" || true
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
win_passed=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$win_log" | tail -n 1)
win_failed=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:$/\1/p' "$win_log" | tail -n 1)
passed=$((passed + ${win_passed:-0}))
failed=$((failed + ${win_failed:-0}))
# A failure before or after the suite (build, static-link check) counts once.
if [ "$win_status" -ne 0 ] && [ "${win_failed:-0}" -eq 0 ]; then
  failed=$((failed + 1))
fi

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
