#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over src/ with the compile commands
# of a configured build (default: build/). Any finding fails.
#   scripts/tidy_check.sh [BUILD_DIR]
# Compiler warnings are left to the builds (-Werror there): here clang's own
# warnings are off, so a warning clang has and GCC has not fails neither.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
clang_tidy=${CLANG_TIDY:-clang-tidy}
db="$build/compile_commands.json"
[ -f "$db" ] || { echo "tidy check: no $db (configure the build first)" >&2; exit 1; }

# The sources of src/ that this build compiles (the other platform's
# backend is not in it).
files=()
while IFS= read -r f; do
  grep -qF "\"file\": \"$PWD/$f\"" "$db" && files+=("$f")
done < <(find src -name '*.cpp' | sort)
[ ${#files[@]} -gt 0 ] || { echo "tidy check: no file of src/ in $db" >&2; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -I{} "$clang_tidy" -p "$build" --quiet --warnings-as-errors='*' --extra-arg=-w {} \
    >"$log" 2>&1 || status=1
grep -vE "^[0-9]+ warnings? generated\.$" "$log" || true
if [ $status -ne 0 ]; then
  echo "tidy check: findings in src/ (see above)"
  exit 1
fi
echo "tidy check: ${#files[@]} files of src/ clean"
