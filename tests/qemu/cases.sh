#!/usr/bin/env bash
# The cases of the QEMU stage (scripts/test_qemu.sh builds what they need).
# One guest boots; each case starts its simulated modules, plugs an adapter
# per module into the guest's USB bus, runs the tool in the guest as a user
# would, pulls the adapters out again and judges the tool's output and
# status together with the module's own account of the wire and its flash.
# Ends with "QEMU stage: N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

stage_t0=$(now)
passed=0
failed=0
problems=()
second_tries=()

# expect WHAT COMMAND...: one check of the current case.
expect() {
  local what=$1
  shift
  "$@" || problems+=("$what")
}

# run_judged: after a run's checks, keeps its output for the report when one
# of them failed.
failed_runs=()
judged=0
run_judged() {
  [ ${#problems[@]} -gt "$judged" ] && failed_runs+=("$out|$err")
  judged=${#problems[@]}
}

# One try of a case: true when all its checks held, else the checks that
# failed and the output of the runs they judged.
try_case() {
  problems=()
  failed_runs=()
  judged=0
  "$1"
  [ ${#problems[@]} -eq 0 ] && return 0
  printf '        %s\n' "${problems[@]}"
  local run
  for run in "${failed_runs[@]}"; do
    out=${run%|*}
    err=${run#*|}
    [ -e "$out" ] && { echo "        -- guest stdout of $out (end):"; tail -c 1500 "$out" | tr '\r' '\n' | grep -v '^$' | tail -n 12 | sed 's/^/        /'; }
    [ -e "$err" ] && { echo "        -- guest stderr:"; sed 's/^/        /' "$err"; }
  done
  return 1
}

# run_case NAME FUNCTION: counts the case as passed when all its checks held.
# The tool keeps its real 100 ms reply time-out across an emulated machine,
# which a busy host can stall for longer: as in the other stages, a failed
# case runs once more; one that passes then counts as passed and is named on
# a "PASSED ON A SECOND TRY" line, one that fails again counts as failed.
run_case() {
  # ORVEX_QEMU_CASES="1 4" runs those cases alone.
  [[ -z "${ORVEX_QEMU_CASES:-}" || " $ORVEX_QEMU_CASES " == *" ${1%% *} "* ]] || return 0
  local t0
  t0=$(now)
  if try_case "$2"; then
    passed=$((passed + 1))
    echo "ok    $1 ($(elapsed "$t0") s)"
  elif echo "      (failed the first try, $(elapsed "$t0") s; once more)" && try_case "$2"; then
    passed=$((passed + 1))
    second_tries+=("QEMU stage: $1")
    echo "ok    $1 (second try, $(elapsed "$t0") s)"
  else
    failed=$((failed + 1))
    echo "FAILED: $1 ($(elapsed "$t0") s)"
  fi
  out=
  err=
}

# ---------------------------------------------------------------------------
# What every guest command starts with: the tool's working folder, three
# levels below the firmware tree, and a wait for a device to appear.
prelude='
tool=/mnt/orvex_flash
cd /mnt/ws/host/win32/release
appear() { i=0; while [ ! -e "$1" ] && [ $i -lt 250 ]; do usleep 20000; i=$((i + 1)); done; [ -e "$1" ]; }
gone() { i=0; while [ -e "$1" ] && [ $i -lt 250 ]; do usleep 20000; i=$((i + 1)); done; [ ! -e "$1" ]; }
'

image=$share/ws/firmware/m2m_aio.bin
by_id=/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_ORVEX

# Stdout with the three times masked, as the expected files have it.
masked() { sed -E 's/(#Erase time = )[0-9.]+/\1T/; s/(#Programming time =)[0-9.]+/\1T/; s/finished after +[0-9.]+/finished after T/' "$1"; }

# The module's flash begins with the image; with "erased" the rest of it is
# erased too, with "kept" it still holds what the module started with.
flash_holds_image() {
  local flash=$work/$1.flash
  cmp -s -n "$image_size" "$flash" "$image" || return 1
  case $2 in
    erased) [ "$(tail -c +$((image_size + 1)) "$flash" | tr -d '\377' | wc -c)" -eq 0 ] ;;
    kept) cmp -s -i "$image_size" "$flash" "$work/$1.start" ;;
  esac
}

# The module saw every byte at its own rate, each frame whole and meant.
clean_wire() {
  [ "$(sim_stat "$1" ignored_bytes)" = 0 ] && [ "$(sim_stat "$1" malformed_frames)" = 0 ] &&
    [ "$(sim_stat "$1" stray_bytes)" = 0 ] && [ "$(sim_stat "$1" failed_commands)" = 0 ]
}

# The guest's driver asked the adapter for this rate (QEMU's own trace).
driver_asked() { grep -q "usb_serial_set_baud .* baud rate $1\$" "$work/qemu-trace.log"; }

# module NAME ARGS / adapter ID NAME N: a module and its adapter, pulled out
# and stopped again by finish.
plugged=()
modules=()
module() {
  local name=$1
  shift
  # Unless it starts with the demo images, a full 8 Mbit flash, none of it
  # erased: a partial erase leaves a mark.
  rm -f "$work/$name.flash"
  if [[ " $* " != *" --demo-flash "* ]]; then
    head -c 1048576 /dev/zero | tr '\0' Z >"$work/$name.start"
    cp "$work/$name.start" "$work/$name.flash"
  fi
  sim_start "$name" "$@" || problems+=("module $name did not start")
  modules+=("$name")
}
adapter() {
  plug "$1" "${sim_tty[$2]}" "ORVEX$3" || problems+=("adapter $1 not plugged")
  plugged+=("$1")
}
finish() {
  local id
  for id in "${plugged[@]}"; do unplug "$id" || problems+=("adapter $id not pulled out"); done
  local case_out=$out case_err=$err
  guest "$prelude gone /dev/ttyUSB0 && gone /dev/ttyUSB1" 20 || problems+=("guest kept a ttyUSB")
  out=$case_out
  err=$case_err
  local name
  for name in "${modules[@]}"; do sim_stop "$name"; done
  plugged=()
  modules=()
}

# ---------------------------------------------------------------------------
# 1. The listing names the adapter by its USB product string; detection
#    finds it and flashes it behind a serial bridge and a built-in UART,
#    standard output byte for byte as on a pty.

case_listing_and_detection() {
  local kind
  for kind in bridge uart; do
    module m1 --kind "$kind" --demo-flash
    adapter a1 m1 1
    if [ "$kind" = bridge ]; then
      guest "$prelude appear /dev/ttyUSB0 && \$tool -list_ports"
      local listed=$?
      expect "-list_ports: status $listed" [ "$listed" = 0 ]
      expect "-list_ports: adapter as COM2 by its product string" grep -q '^  COM2   QEMU USB SERIAL (COM2)  /dev/ttyUSB0$' "$out"
      expect "-list_ports: the guest's console UART as COM1" grep -q '^  COM1   .* (COM1)  /dev/ttyS0$' "$out"
    fi
    guest "$prelude appear /dev/ttyUSB0 && \$tool -no_wait" 120
    local rc=$?
    finish
    expect "$kind: status $rc" [ "$rc" = 0 ]
    expect "$kind: stdout differs from tests/qemu/expected/detect_$kind.txt" cmp -s <(masked "$out") "$here/expected/detect_$kind.txt"
    expect "$kind: stderr not empty" [ ! -s "$err" ]
    expect "$kind: wire" clean_wire m1
    expect "$kind: flash" flash_holds_image m1 erased
    run_judged
  done
  expect "driver never asked for 500000" driver_asked 500000
}

# 2. The port by its device path and by its /dev/serial/by-id link, at a
#    rate with a speed constant and at one without (the kernel's line
#    record), with a partial erase and the read-back.

case_device_paths_and_rates() {
  local path rate
  for path in /dev/ttyUSB0 "${by_id}2-if00-port0"; do
    case $path in /dev/ttyUSB0) rate=2000000 ;; *) rate=1200000 ;; esac
    module m2 --timing
    adapter a2 m2 2
    guest "$prelude appear $path && \$tool -no_wait -device $path -baud $rate -partial_erase -verify" 120
    local rc=$?
    finish
    expect "$path at $rate: status $rc" [ "$rc" = 0 ]
    expect "$path at $rate: no success line" grep -q 'Image downloaded successfully' "$out"
    expect "$path at $rate: stderr not empty" [ ! -s "$err" ]
    expect "$path at $rate: wire" clean_wire m2
    expect "$path at $rate: flash (rest kept by the partial erase)" flash_holds_image m2 kept
    expect "$path at $rate: module ended at $rate" grep -q "^rate_changes 2$" "$work/m2.stats"
    expect "driver never asked for $rate" driver_asked "$rate"
    run_judged
  done
}

# 3. The driver's low-latency flag (the adapter's latency timer at 1) while
#    the tool holds the port, put back after; a second tool, not root, is
#    refused with the reason while the first one runs, so is a program that
#    takes no lock (the tty's exclusive mode), and the first ends well.

case_low_latency_and_exclusive() {
  module m3 --timing
  adapter a3 m3 3
  guest "$prelude
appear /dev/ttyUSB0 || exit 9
timer=/sys/bus/usb-serial/devices/ttyUSB0/latency_timer
echo \"before \$(cat \$timer)\"
\$tool -no_wait -device /dev/ttyUSB0 >/tmp/first.out 2>/tmp/first.err &
first=\$!
i=0; while [ \"\$(cat \$timer)\" != 1 ] && [ \$i -lt 250 ]; do usleep 20000; i=\$((i + 1)); done
echo \"during \$(cat \$timer)\"
su -s /bin/sh user -c \"\$tool -no_wait -device /dev/ttyUSB0\" >/tmp/second.out 2>/tmp/second.err
echo \"second \$?\"
su -s /bin/sh user -c 'stty -F /dev/ttyUSB0' >/dev/null 2>/tmp/plain.err
echo \"plain open \$? \$(cat /tmp/plain.err)\"
cat /tmp/second.err
wait \$first
echo \"first \$?\"
echo \"after \$(cat \$timer)\"
grep -q 'Image downloaded successfully' /tmp/first.out && echo 'first wrote the image'
cat /tmp/first.err
grep -q 'Could not open port' /tmp/second.out && echo 'second could not open'
" 120
  finish
  local before
  before=$(sed -n 's/^before //p' "$out")
  expect "latency timer not 1 during the run" grep -q '^during 1$' "$out"
  expect "latency timer not back to $before after the run" grep -q "^after $before\$" "$out"
  expect "second tool: status not -6 (250)" grep -q '^second 250$' "$out"
  expect "second tool: no 'Could not open port'" grep -q '^second could not open$' "$out"
  expect "second tool: stderr does not name the holder" \
    grep -qE '^orvex_flash: cannot open /dev/ttyUSB0: busy: another program holds /dev/ttyUSB0 \(pid [0-9]+, orvex_flash\)$' "$out"
  expect "a plain open (no lock) not refused: the tty's exclusive mode is off" grep -q '^plain open 1 .*Device or resource busy' "$out"
  expect "first tool: status" grep -q '^first 0$' "$out"
  expect "first tool: image" grep -q '^first wrote the image$' "$out"
  expect "wire" clean_wire m3
  expect "flash" flash_holds_image m3 erased
  run_judged
}

# 4. The adapter pulled out during the third 32 KiB window: the tool ends
#    at once with the port's failure and says the device is gone; plugged
#    back in, the next run finds the module left at 500000 and writes the
#    image, the module never restarted.

case_unplug_mid_download() {
  module m4 --timing --trace
  adapter a4 m4 4
  guest_start "$prelude appear /dev/ttyUSB0 && \$tool -no_wait -device /dev/ttyUSB0"
  local run=$cmd_id i
  # The module's trace: two windows written, the third on its way.
  for ((i = 0; i < 600; ++i)); do
    [ "$(grep -c 'command 6 ends in state 0x9$' "$work/m4.err")" -ge 2 ] && break
    sleep 0.05
  done
  sleep 0.2
  local t0
  t0=$(now)
  unplug a4 keep || problems+=("adapter not pulled out")
  guest_wait "$run" 30
  local rc=$? took
  took=$(elapsed "$t0")
  out=$share/out/$run.out
  err=$share/out/$run.err
  echo "      unplugged run ended $took s after the unplug"
  expect "unplugged run: status $rc, not -6 (250)" [ "$rc" = 250 ]
  expect "unplugged run: ${took} s after the unplug" awk -v t="$took" 'BEGIN { exit !(t < 5) }'
  expect "unplugged run: window 3 not reached" grep -q 'Complete Percentage = 25%' "$out"
  expect "unplugged run: success line" bash -c "! grep -q 'Image downloaded successfully' '$out'"
  expect "unplugged run: stderr does not say the device is gone" \
    grep -qx 'orvex_flash: /dev/ttyUSB0 is gone: the device was unplugged (or lost its power) during the run' "$err"
  run_judged
  replug a4 ORVEX4 || problems+=("adapter not plugged back")
  guest "$prelude appear /dev/ttyUSB0 && \$tool -no_wait -device /dev/ttyUSB0" 120
  rc=$?
  finish
  expect "replugged run: status $rc" [ "$rc" = 0 ]
  expect "replugged run: module not found at 500000" grep -q 'module found at 500000 baud, put back to 115200' "$err"
  expect "replugged run: flash" flash_holds_image m4 erased
  expect "module restarted" [ "$(sim_stat m4 programmer_starts)" = 2 ]
  run_judged
}

# 5. Two adapters in one guest, a serial bridge behind each (a port named by
#    its path is a bridge's), flashed at once with -gang.

case_gang() {
  module m5 --timing
  module m6 --timing
  adapter a5 m5 5
  adapter a6 m6 6
  guest "$prelude appear /dev/ttyUSB0 && appear /dev/ttyUSB1 && \$tool -no_wait -gang /dev/ttyUSB0,/dev/ttyUSB1 -verify" 180
  local rc=$?
  finish
  expect "gang: status $rc" [ "$rc" = 0 ]
  expect "gang: summary" grep -qE '^/dev/ttyUSB0 +success .* yes' "$out"
  expect "gang: summary" grep -qE '^/dev/ttyUSB1 +success .* yes' "$out"
  local m
  for m in m5 m6; do
    expect "$m: wire" clean_wire "$m"
    expect "$m: flash" flash_holds_image "$m" erased
  done
  run_judged
}

# 6. A station on every port that appears, board after board through the
#    driver's hot-plug: an adapter plugged in while it waits is a board,
#    flashed once; pulled out, the slot waits again; the next adapter, a
#    fresh board behind it (a built-in UART this time), is board 2, and the
#    station stops at its count. The host follows the station's events file
#    in the share, as a line's own software would.

station_dir=$share/station
station_events=$station_dir/events.jsonl

# await_event PATTERN SECONDS: until a line of the station's events matches.
await_event() {
  local i limit=$(($2 * 20))
  for ((i = 0; i < limit; ++i)); do
    grep -q "$1" "$station_events" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# The station's events in short, in their order.
station_story() {
  sed -nE \
    -e 's/.*"event":"board_present".*"slot":"([^"]*)","seq":([0-9]+),"device":"([^"]*)","peer":"([a-z_]*)".*/present \1 #\2 \3 \4/p' \
    -e 's/.*"event":"board_done".*"slot":"([^"]*)","seq":([0-9]+),"result":"([a-z]*)","status":(-?[0-9]+).*/done \1 #\2 \3 \4/p' \
    -e 's/.*"event":"board_removed".*"slot":"([^"]*)".*/removed \1/p' \
    -e 's/.*"event":"station_end".*"passed":([0-9]+),"failed":([0-9]+).*/end: passed \1, failed \2/p' \
    "$station_events" 2>/dev/null
}

station_run=
# station_abort WHAT: a wait that ran out. The station would wait for boards
# for ever: it is stopped, the adapters pulled out.
station_abort() {
  problems+=("$1; the station's events: $(station_story | tr '\n' ';')")
  guest "kill -TERM \$(cat /mnt/station/pid)" 10
  guest_wait "$station_run" 30
  out=$share/out/$station_run.out
  err=$share/out/$station_run.err
  finish
  run_judged
}

case_station_hotplug() {
  rm -rf "$station_dir"
  mkdir -p "$station_dir"
  module st1
  guest_start "$prelude
\$tool -station any -station_count 2 -log /mnt/station/line.jsonl -events /mnt/station/events.jsonl -no_wait &
echo \$! >/mnt/station/pid
wait \$!"
  station_run=$cmd_id
  local rc t0 plug1_s unplug_s plug2_s
  # Its first listing comes right after run_begin; an adapter there by then
  # would be one it leaves alone.
  await_event '"event":"run_begin"' 20 || { station_abort "station did not start"; return; }
  sleep 1
  t0=$(now)
  adapter a7 st1 7
  await_event '"event":"board_present".*"seq":1,' 20 || { station_abort "no board 1 within 20 s of the plug"; return; }
  plug1_s=$(elapsed "$t0")
  await_event '"event":"board_done".*"seq":1,' 60 || { station_abort "board 1 not done within 60 s"; return; }
  t0=$(now)
  unplug a7 || problems+=("adapter a7 not pulled out")
  plugged=()
  await_event '"event":"board_removed"' 10 || { station_abort "removal of board 1 not seen within 10 s"; return; }
  unplug_s=$(elapsed "$t0")
  sim_stop st1
  module st2 --kind uart
  t0=$(now)
  adapter a8 st2 8
  await_event '"event":"board_present".*"seq":2,' 20 || { station_abort "no board 2 within 20 s of the plug"; return; }
  plug2_s=$(elapsed "$t0")
  guest_wait "$station_run" 60
  rc=$?
  out=$share/out/$station_run.out
  err=$share/out/$station_run.err
  finish
  echo "      plug -> board_present $plug1_s s and $plug2_s s, unplug -> board_removed $unplug_s s"
  expect "station: status $rc" [ "$rc" = 0 ]
  expect "station: stderr not empty" [ ! -s "$err" ]
  local story expected
  story=$(station_story)
  expected='present /dev/ttyUSB0 #1 /dev/ttyUSB0 serial_bridge
done /dev/ttyUSB0 #1 pass 0
removed /dev/ttyUSB0
present /dev/ttyUSB0 #2 /dev/ttyUSB0 builtin_uart
done /dev/ttyUSB0 #2 pass 0
end: passed 2, failed 0'
  expect "station's events: $(tr '\n' ';' <<<"$story") not $(tr '\n' ';' <<<"$expected")" [ "$story" = "$expected" ]
  local seq
  for seq in 1 2; do
    expect "log: no successful record of board $seq on /dev/ttyUSB0" grep -qE \
      "\"station\":\\{\"slot\":\"/dev/ttyUSB0\",\"seq\":$seq\\}.*\"device\":\"/dev/ttyUSB0\".*\"result\":\"success\",\"status\":0,\"exit_status\":0," \
      "$station_dir/line.jsonl"
  done
  expect "log: not two records" [ "$(grep -c . "$station_dir/line.jsonl")" = 2 ]
  local m
  for m in st1 st2; do
    expect "$m: wire" clean_wire "$m"
    expect "$m: flash" flash_holds_image "$m" erased
    expect "$m: programmer started $(sim_stat "$m" programmer_starts) times, not once" [ "$(sim_stat "$m" programmer_starts)" = 1 ]
  done
  run_judged
}

# Three boards through two adapters: A and B in, A out, C in. The kernel
# gives C A's ttyUSB0, and B's place in the sorted listing (its COM number)
# moves and moves back on the way: slots that followed the numbers would
# take B for a new board and never see C. Each board is flashed once.
case_station_ports_move() {
  rm -rf "$station_dir"
  mkdir -p "$station_dir"
  module sa
  module sb
  module sc
  guest_start "$prelude
\$tool -station any -station_count 3 -log /mnt/station/line.jsonl -events /mnt/station/events.jsonl -no_wait &
echo \$! >/mnt/station/pid
wait \$!"
  station_run=$cmd_id
  local rc
  await_event '"event":"run_begin"' 20 || { station_abort "station did not start"; return; }
  sleep 1
  adapter a11 sa 11
  await_event '"event":"board_done".*"seq":1,' 60 || { station_abort "board 1 not done within 60 s"; return; }
  adapter a12 sb 12
  await_event '"event":"board_done".*"seq":2,' 60 || { station_abort "board 2 not done within 60 s"; return; }
  unplug a11 || problems+=("adapter a11 not pulled out")
  plugged=(a12)
  await_event '"event":"board_removed"' 10 || { station_abort "removal of board 1 not seen within 10 s"; return; }
  adapter a13 sc 13
  guest_wait "$station_run" 60
  rc=$?
  out=$share/out/$station_run.out
  err=$share/out/$station_run.err
  finish
  expect "station: status $rc" [ "$rc" = 0 ]
  local story expected
  story=$(station_story)
  expected='present /dev/ttyUSB0 #1 /dev/ttyUSB0 serial_bridge
done /dev/ttyUSB0 #1 pass 0
present /dev/ttyUSB1 #2 /dev/ttyUSB1 serial_bridge
done /dev/ttyUSB1 #2 pass 0
removed /dev/ttyUSB0
present /dev/ttyUSB0 #3 /dev/ttyUSB0 serial_bridge
done /dev/ttyUSB0 #3 pass 0
end: passed 3, failed 0'
  expect "station's events: $(tr '\n' ';' <<<"$story") not $(tr '\n' ';' <<<"$expected")" [ "$story" = "$expected" ]
  local m
  for m in sa sb sc; do
    expect "$m: flash" flash_holds_image "$m" erased
    expect "$m: programmer started $(sim_stat "$m" programmer_starts) times, not once" [ "$(sim_stat "$m" programmer_starts)" = 1 ]
  done
  run_judged
}

# ---------------------------------------------------------------------------

cp "$ORVEX_QEMU_TOOL" "$share/orvex_flash"
strip "$share/orvex_flash" 2>/dev/null || true
"$ORVEX_QEMU_SIM" --demo-workspace "$share/ws" >/dev/null
image_size=$(wc -c <"$image")

if ! boot_guest; then
  echo "QEMU stage: the guest did not boot; its console:"
  tail -n 30 "$work/console.log" 2>/dev/null | sed 's/^/  /'
  echo "QEMU stage: 0 passed, 1 failed"
  exit 1
fi
echo "QEMU stage: guest up in $boot_s s"

run_case "1 -list_ports names the adapter; detection flashes a bridge and a built-in UART" case_listing_and_detection
run_case "2 -device by path and by-id link at 2000000 and 1200000, -partial_erase -verify" case_device_paths_and_rates
run_case "3 low-latency flag on the driver; exclusive open refuses a second user" case_low_latency_and_exclusive
run_case "4 unplug during window 3: -6 and the reason; replug and write" case_unplug_mid_download
run_case "5 two adapters, -gang over both" case_gang
run_case "6 -station any: adapters plugged and pulled, each board flashed once" case_station_hotplug
run_case "7 -station any: a port goes, the others' numbers move; each board flashed once" case_station_ports_move

stop_guest
echo "QEMU stage: rates the guest's driver asked for: $(sed -nE 's/.*baud rate ([0-9]+)$/\1/p' "$work/qemu-trace.log" | sort -nu | tr '\n' ' ')"
echo "QEMU stage: $(elapsed "$stage_t0") s with the boot"
for t in "${second_tries[@]}"; do echo "PASSED ON A SECOND TRY: $t"; done
echo "QEMU stage: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
