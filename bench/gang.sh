#!/usr/bin/env bash
# Gang rows of the benchmark: N simulated boards (orvex_sim processes, wire
# timing on), a 128 KiB image. Each board is flashed alone first (its solo
# time), then all of them at once with -gang. Reported per N: each board's
# task time line in the gang against its solo one (target <= 1.05), and the
# gang's wall time against the slowest solo run's wall time.
#
#   bench/gang.sh TOOL SIM OUT_DIR "1 4 8" [runs]
set -euo pipefail
tool=$(realpath "$1") sim=$(realpath "$2") out=$3 counts=$4 runs=${5:-1}
sched=()
if command -v chrt >/dev/null 2>&1 && chrt -f 10 true 2>/dev/null; then sched=(chrt -f 10); fi

mkdir -p "$out"
work=$(mktemp -d)
sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# From a run's events (-events FILE): the time of a step's end, in ms.
step_end_ms() { grep '"event":"step_end"' "$1" | grep "\"step\":\"$2\"" | sed 's/.*"t_ms":\([0-9]*\).*/\1/' | tail -1; }
# The task time: from the version report's end to the shutdown's, in seconds.
task_s() { echo "scale=3; ($(step_end_ms "$1" shutdown) - $(step_end_ms "$1" version_report)) / 1000" | bc; }
# The first failure a run's events name.
first_failure() { grep -h '"event":"failure"' "$@" | head -1 | sed 's/.*"message":"\([^"]*\)".*/\1/'; }
now() { date +%s.%N; }

cwd=$("$sim" --demo-workspace "$work/ws")
head -c 131072 /dev/urandom >"$work/ws/firmware/m2m_aio.bin"
raw="$out/gang_raw.txt"
: >"$raw"
for n in $counts; do
  ports="$work/ports-$n"
  mkdir -p "$ports"
  sims=()
  for k in $(seq 1 "$n"); do
    "${sched[@]}" "$sim" --port-dir "$ports" --name "Board Bridge (COM$k)" --timing >"$work/sim-$n-$k.txt" 2>&1 &
    sims+=($!)
  done
  for k in $(seq 1 "$n"); do
    until grep -q '^ready' "$work/sim-$n-$k.txt" 2>/dev/null; do sleep 0.05; done
  done
  for run in $(seq 1 "$runs"); do
    slowest_wall=0
    list=""
    for k in $(seq 1 "$n"); do
      t0=$(now)
      # A run that a loaded machine spoilt (a 100 ms time-out missed) is made
      # again once, and said so.
      rm -f "$work/solo-$k.events"
      if ! (cd "$cwd" && ORVEX_PORT_DIR="$ports" "${sched[@]}" "$tool" -port "$k" -no_wait -events "$work/solo-$k.events" \
        >"$work/solo-$k.out" 2>&1); then
        echo "  (COM$k alone failed: $(first_failure "$work/solo-$k.events"); run again)"
        t0=$(now)
        rm -f "$work/solo-$k.events"
        (cd "$cwd" && ORVEX_PORT_DIR="$ports" "${sched[@]}" "$tool" -port "$k" -no_wait -events "$work/solo-$k.events" \
          >"$work/solo-$k.out" 2>&1) ||
          { echo "gang.sh: COM$k alone failed twice:" >&2; cat "$work/solo-$k.out" >&2; exit 1; }
      fi
      t1=$(now)
      wall=$(echo "$t1 - $t0" | bc)
      solo[$k]=$(task_s "$work/solo-$k.events")
      if [ "$(echo "$wall > $slowest_wall" | bc)" = 1 ]; then slowest_wall=$wall; fi
      list="$list${list:+,}$k"
    done
    t0=$(now)
    if ! (cd "$cwd" && ORVEX_PORT_DIR="$ports" "${sched[@]}" "$tool" -gang "$list" -no_wait -log "$work/gang-$n-$run.jsonl" \
      >"$work/gang-$n-$run.txt" 2>&1); then
      echo "  (the gang of $n failed: $(first_failure "$work/gang-$n-$run".COM*.events.jsonl); run again)"
      t0=$(now)
      (cd "$cwd" && ORVEX_PORT_DIR="$ports" "${sched[@]}" "$tool" -gang "$list" -no_wait -log "$work/gang-$n-$run.jsonl" \
        >"$work/gang-$n-$run.txt" 2>&1) ||
        { echo "gang.sh: the gang of $n failed twice:" >&2; cat "$work/gang-$n-$run.txt" >&2; exit 1; }
    fi
    t1=$(now)
    gang_wall=$(echo "$t1 - $t0" | bc)
    worst=0
    for k in $(seq 1 "$n"); do
      g=$(task_s "$work/gang-$n-$run.COM$k.events.jsonl")
      r=$(echo "scale=4; $g / ${solo[$k]}" | bc)
      echo "boards=$n run=$run board=COM$k solo_s=${solo[$k]} gang_s=$g ratio=$r" >>"$raw"
      if [ "$(echo "$r > $worst" | bc)" = 1 ]; then worst=$r; fi
    done
    wr=$(echo "scale=4; $gang_wall / $slowest_wall" | bc)
    echo "boards=$n run=$run gang_wall_s=$gang_wall slowest_solo_wall_s=$slowest_wall wall_ratio=$wr worst_board_ratio=$worst" >>"$raw"
    printf '  gang of %d, run %d: worst board %.3f x its solo time; wall %.2f s = %.3f x the slowest solo (%.2f s)\n' \
      "$n" "$run" "$worst" "$gang_wall" "$wr" "$slowest_wall"
  done
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  sims=()
done
echo "gang rows: $raw"
