#!/usr/bin/env bash
# Builds the tool and the simulator and runs every check: the format check,
# the normal build and its tests, clang-tidy over src/, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows build,
# run under Wine, then the tool in a QEMU guest (scripts/test_qemu.sh).
# Every build treats warnings as errors (ORVEX_WERROR=OFF in the
# environment turns that off). Ends with one line, "N passed, N failed,
# N skipped", over the tests of every stage, each check counting as one; a
# test that did not run (a skip) is never counted as passed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/test_counts.sh
orvex_need_packages "${ORVEX_BUILD_PACKAGES[@]}" "${ORVEX_TEST_PACKAGES[@]}"

export ORVEX_WERROR=${ORVEX_WERROR:-ON}  # scripts/test_windows.sh reads it too
jobs=$(nproc 2>/dev/null || echo 2)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
passed=0
failed=0
skipped=0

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

# One test of the preset in $ctest_preset run alone, by its exact name.
ctest_one() {
  local pattern
  pattern=$(sed -E 's/[][\.*^$+?(){}|]/\\&/g' <<<"$1")
  ctest --preset "$ctest_preset" -R "^$pattern\$" --no-tests=error -j 1
}

# Configures, builds and tests one preset; the tests are asked for, so a
# missing GoogleTest fails the configure. The Wine tests are left to the
# Windows stage, the one that has the Windows executable for them. At most
# five failed tests are run once more, alone (scripts/test_counts.sh).
build_and_test() {
  local preset=$1
  local log="$logs/$preset.txt"
  : >"$log"
  if cmake --preset "$preset" -DORVEX_BUILD_TESTS=ON -DORVEX_WERROR="$ORVEX_WERROR" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs"; then
    ctest --preset "$preset" -j "$jobs" --label-exclude wine 2>&1 | tee "$log" || true
  fi
  local first_failed
  first_failed=$(orvex_ctest_failed "$log")
  ctest_preset=$preset
  orvex_second_try "$preset" 5 ctest_one "$first_failed"
  orvex_count_ctest "$log" "$orvex_failed_again"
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
suite='^Wine suite: ([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped$'
win_passed=$(sed -nE "s/$suite/\1/p" "$win_log" | tail -n 1)
win_failed=$(sed -nE "s/$suite/\2/p" "$win_log" | tail -n 1)
win_skipped=$(sed -nE "s/$suite/\3/p" "$win_log" | tail -n 1)
while IFS= read -r t; do orvex_second_tries+=("${t#PASSED ON A SECOND TRY: }"); done < <(grep '^PASSED ON A SECOND TRY: ' "$win_log" || true)
passed=$((passed + ${win_passed:-0}))
failed=$((failed + ${win_failed:-0}))
skipped=$((skipped + ${win_skipped:-0}))
# A failure before or after the suite (build, static-link check) counts once;
# a stage that could not run at all (its packages missing) counts as one skip.
if [ "$win_status" -ne 0 ] && [ "${win_failed:-0}" -eq 0 ]; then
  failed=$((failed + 1))
elif [ -z "$win_passed" ] && grep -q '^SKIPPED: ' "$win_log"; then
  skipped=$((skipped + 1))
fi

# The tool against a real USB serial driver in a QEMU guest: its own stage,
# its own packages, its cases counted here (a failure outside them, once).
echo "== the tool in a QEMU guest against the kernel's USB serial driver"
qemu_log="$logs/qemu.txt"
qemu_status=0
bash scripts/test_qemu.sh 2>&1 | tee "$qemu_log" || qemu_status=$?
qemu_passed=$(sed -nE 's/^QEMU stage: ([0-9]+) passed, ([0-9]+) failed$/\1/p' "$qemu_log" | tail -n 1)
qemu_failed=$(sed -nE 's/^QEMU stage: ([0-9]+) passed, ([0-9]+) failed$/\2/p' "$qemu_log" | tail -n 1)
while IFS= read -r t; do orvex_second_tries+=("${t#PASSED ON A SECOND TRY: }"); done < <(grep '^PASSED ON A SECOND TRY: QEMU' "$qemu_log" || true)
passed=$((passed + ${qemu_passed:-0}))
failed=$((failed + ${qemu_failed:-0}))
if [ "$qemu_status" -ne 0 ] && [ "${qemu_failed:-0}" -eq 0 ]; then
  failed=$((failed + 1))
elif [ -z "$qemu_passed" ] && grep -q '^QEMU stage: skipped' "$qemu_log"; then
  skipped=$((skipped + 1))
fi

echo
for t in "${orvex_second_tries[@]}"; do echo "PASSED ON A SECOND TRY: $t"; done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
