#!/usr/bin/env bash
# Station rows of the benchmark, on simulated boards (orvex_sim processes,
# wire timing on) and a 128 KiB image:
# - the station's overhead per board: one board flashed by a plain run, then
#   by -station with -station_count 1 (the board in its socket from the
#   start); the difference of the two wall times;
# - boards per hour with 4 slots on fixed adapters (orvex_sim --absent), at
#   the default line rate and at -baud 2000000. A feeder plays the operator
#   with no time of its own: it takes a board out (SIGUSR2) as soon as the
#   station's events say it is done, and puts the next in (SIGUSR1) as soon
#   as they say the slot is empty.
#
#   bench/station.sh TOOL SIM OUT_DIR [runs] [boards_per_slot]
set -euo pipefail
tool=$(realpath "$1") sim=$(realpath "$2") out=$3 runs=${4:-3} per_slot=${5:-3}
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
now() { date +%s.%N; }
field() { sed "s/.*\"$2\":\([0-9.]*\).*/\1/" <<<"$1"; }

cwd=$("$sim" --demo-workspace "$work/ws")
head -c 131072 /dev/urandom >"$work/ws/firmware/m2m_aio.bin"
raw="$out/station_raw.txt"
: >"$raw"

start_sims() {  # ports_dir count extra-args...
  local ports=$1 n=$2
  shift 2
  mkdir -p "$ports"
  sims=()
  for k in $(seq 1 "$n"); do
    "${sched[@]}" "$sim" --port-dir "$ports" --name "Board Bridge (COM$k)" --timing "$@" >"$work/sim-$k.txt" 2>&1 &
    sims+=($!)
  done
  for k in $(seq 1 "$n"); do
    until grep -q '^ready' "$work/sim-$k.txt" 2>/dev/null; do sleep 0.05; done
  done
}
stop_sims() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  sims=()
}

# Overhead: the same board, a plain run against a station of one board.
start_sims "$work/ports-1" 1
sum=0
for run in $(seq 1 "$runs"); do
  t0=$(now)
  (cd "$cwd" && ORVEX_PORT_DIR="$work/ports-1" "${sched[@]}" "$tool" -port 1 -no_wait >"$work/plain.out" 2>&1) ||
    { echo "station.sh: the plain run failed:" >&2; cat "$work/plain.out" >&2; exit 1; }
  t1=$(now)
  (cd "$cwd" && ORVEX_PORT_DIR="$work/ports-1" "${sched[@]}" "$tool" -station 1 -station_count 1 -no_wait \
    -log "$work/one-$run/l.jsonl" >"$work/one.out" 2>&1) ||
    { echo "station.sh: the station of one board failed:" >&2; cat "$work/one.out" >&2; exit 1; }
  t2=$(now)
  plain=$(echo "$t1 - $t0" | bc)
  station=$(echo "$t2 - $t1" | bc)
  over=$(echo "$station - $plain" | bc)
  sum=$(echo "$sum + $over" | bc)
  echo "overhead run=$run plain_s=$plain station_s=$station overhead_s=$over" >>"$raw"
  printf '  one board: plain run %.2f s, station %.2f s, overhead %.3f s\n' "$plain" "$station" "$over"
done
printf '  station overhead per board, mean of %d: %.3f s\n' "$runs" "$(echo "$sum / $runs" | bc -l)"
stop_sims

# Boards per hour: 4 slots, each fed per_slot boards.
for baud in 500000 2000000; do
  ports="$work/ports-4-$baud"
  start_sims "$ports" 4 --absent
  for p in "${sims[@]}"; do kill -USR1 "$p"; done
  events="$work/station-$baud.events"
  rm -f "$events"
  args=(-station 1,2,3,4 -station_count $((4 * per_slot)) -no_wait -log "$work/st-$baud/l.jsonl" -events "$events")
  [ "$baud" = 500000 ] || args+=(-baud "$baud")
  (cd "$cwd" && ORVEX_PORT_DIR="$ports" "${sched[@]}" "$tool" "${args[@]}" >"$work/station-$baud.out" 2>&1) &
  station_pid=$!
  declare -A done_seen=() removed_seen=()
  while kill -0 "$station_pid" 2>/dev/null; do
    for k in 1 2 3 4; do
      d=$(grep -c "\"event\":\"board_done\".*\"slot\":\"COM$k\"" "$events" 2>/dev/null || true)
      r=$(grep -c "\"event\":\"board_removed\".*\"slot\":\"COM$k\"" "$events" 2>/dev/null || true)
      if [ "${d:-0}" -gt "${done_seen[$k]:-0}" ]; then
        done_seen[$k]=$d
        kill -USR2 "${sims[$((k - 1))]}"
      fi
      if [ "${r:-0}" -gt "${removed_seen[$k]:-0}" ]; then
        removed_seen[$k]=$r
        kill -USR1 "${sims[$((k - 1))]}"
      fi
    done
    sleep 0.02
  done
  wait "$station_pid" || { echo "station.sh: a board failed at $baud:" >&2; tail -20 "$work/station-$baud.out" >&2; }
  end=$(grep '"event":"station_end"' "$events")
  per_hour=$(field "$end" boards_per_hour)
  mean_ms=$(field "$end" mean_ms)
  echo "slots=4 baud=$baud boards=$((4 * per_slot)) boards_per_hour=$per_hour mean_board_ms=$mean_ms" >>"$raw"
  printf '  4 slots at %d baud: %s boards per hour (a board %.2f s)\n' "$baud" "$per_hour" \
    "$(echo "$mean_ms / 1000" | bc -l)"
  stop_sims
  unset done_seen removed_seen
done
echo "station rows: $raw"
