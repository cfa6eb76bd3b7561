#!/usr/bin/env bash
# Cross-builds orvex_flash.exe with mingw-w64 (statically linked, in
# build-win/) and runs the Windows test suite: the real executable under Wine,
# its COM ports mapped onto the simulator's pseudo-terminals.
# Under CI=true a missing cross compiler or Wine is a failure, never a skip.
# Warnings are errors unless ORVEX_WERROR=OFF is in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
. scripts/test_counts.sh

ORVEX_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 wine wine64)
linux_build=${ORVEX_LINUX_BUILD_DIR:-build}
werror=${ORVEX_WERROR:-ON}
jobs=$(nproc 2>/dev/null || echo 2)

orvex_need_packages "${ORVEX_BUILD_PACKAGES[@]}" "${ORVEX_TEST_PACKAGES[@]}"
if ! orvex_need_packages "${ORVEX_WINDOWS_PACKAGES[@]}"; then
  if [ "${CI:-}" = "true" ]; then
    echo "FAILED: the Windows build needs ${ORVEX_WINDOWS_PACKAGES[*]}" >&2
    exit 1
  fi
  echo "SKIPPED: the Windows build and its tests (packages missing, see above)"
  exit 0
fi

echo "== Windows build (mingw-w64, static) in build-win"
cmake --preset windows-cross -DORVEX_WERROR="$werror" >/dev/null
cmake --build build-win -j "$jobs" --target orvex_flash
# Static: the executable must not need the compiler's runtime DLLs.
if x86_64-w64-mingw32-objdump -p build-win/orvex_flash.exe | grep -iE 'DLL Name: *(libstdc|libgcc|libwinpthread)'; then
  echo "FAILED: orvex_flash.exe needs the DLLs above" >&2
  exit 1
fi

echo "== simulator and Wine test driver (Linux build in $linux_build)"
cmake -S . -B "$linux_build" -G Ninja -DORVEX_BUILD_TESTS=ON -DORVEX_WERROR="$werror" >/dev/null
cmake --build "$linux_build" -j "$jobs" --target orvex_flash orvex_sim wine_e2e_test

echo "== tests of orvex_flash.exe under Wine"
export ORVEX_WIN_EXE="$PWD/build-win/orvex_flash.exe"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$linux_build/wine_e2e_test" 2>&1 | tee "$log" || status=$?
orvex_gtest_counts "$log"
if [ -z "$orvex_gtest_total" ]; then
  exit "$status"
fi
# As in the Linux stages, at most three failed tests run once more, alone.
wine_one() { "$linux_build/wine_e2e_test" --gtest_filter="$1"; }
orvex_second_try wine 3 wine_one "$orvex_gtest_failed"
echo "Wine suite: $((orvex_gtest_total - orvex_failed_again - orvex_gtest_skipped)) passed," \
  "$orvex_failed_again failed, $orvex_gtest_skipped skipped"
# Failed tests decide the status; without any, the suite's own status does.
[ -z "$orvex_gtest_failed" ] || exit $((orvex_failed_again > 0))
exit "$status"
