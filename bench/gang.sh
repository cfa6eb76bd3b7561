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

# The task time line of a run's output: ">>This task finished after X sec".
task_s() { tr '\r' '\n' <"$1" | sed -n 's/.*This task finished after *\([0-9.]*\) sec.*/\1/p' | tail -1; }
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
      if ! (cd "$cwd" && ORVEX_PORT_DIR="$ports" "${sched[@]}" "$tool" -port "$k" -no_wait >"$work/solo-$k.out" 2>&1); then
        echo "  (COM$k alone failed: $(tr '\r' '\n' <"$work/solo-$k.out" | grep -E 'ERR|Error' | head -1); run again)"
        t0=$(now)
        (cd "$cwd" && ORVEX_PORT_DIR="$ports" "${sched[@]}" "$tool" -port "$k" -no_wait >"$work/solo-$k.out" 2>&1) ||
          { echo "gang.sh: COM$k alone failed twice:" >&2; cat "$work/solo-$k.out" >&2; exit 1; }
      fi
      t1=$(now)
      wall=$(echo "$t1 - $t0" | bc)
      solo[$k]=$(task_s "$work/solo-$k.out")
      if [ "$(echo "$wall > $slowest_wall" | bc)" = 1 ]; then slowest_wall=$wall; fi
      list="$list${list:+,}$k"
    done
    t0=$(now)
    if ! (cd "$cwd" && ORVEX_PORT_DIR="$ports" "${sched[@]}" "$tool" -gang "$list" -no_wait -log "$work/gang-$n-$run.jsonl" \
      >"$work/gang-$n-$run.txt" 2>&1); then
      echo "  (the gang of $n failed: $(grep -E '^COM[0-9]+: .*(ERR|Error)' "$work/gang-$n-$run.txt" | head -1); run again)"
      t0=$(now)
      (cd "$cwd" && ORVEX_PORT_DIR="$ports" "${sched[@]}" "$tool" -gang "$list" -no_wait -log "$work/gang-$n-$run.jsonl" \
        >"$work/gang-$n-$run.txt" 2>&1) ||
        { echo "gang.sh: the gang of $n failed twice:" >&2; cat "$work/gang-$n-$run.txt" >&2; exit 1; }
    fi
    t1=$(now)
    gang_wall=$(echo "$t1 - $t0" | bc)
    worst=0
    for k in $(seq 1 "$n"); do
      g=$(task_s "$work/gang-$n-$run.COM$k.out")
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
