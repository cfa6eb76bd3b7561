# The host's side of the QEMU stage, sourced by tests/qemu/cases.sh: the
# guest (boot, commands through the share, power-off), its USB bus (adapters
# plugged and pulled through QEMU's control socket) and the simulated
# modules at the adapters' far ends.
#
# Needs ORVEX_QEMU_KERNEL, ORVEX_QEMU_INITRD, ORVEX_QEMU_TOOL, ORVEX_QEMU_SIM.

work=$(mktemp -d /tmp/orvex-qemu.XXXXXX)
share=$work/share
mkdir -p "$share/cmd" "$share/out"
qemu_pid=
declare -A sim_pid=() sim_tty=()

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

cleanup() {
  local name
  for name in "${!sim_pid[@]}"; do kill "${sim_pid[$name]}" 2>/dev/null || true; done
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  if [ -n "${ORVEX_QEMU_KEEP:-}" ]; then echo "QEMU stage: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# ---------------------------------------------------------------------------
# QEMU's control socket (QMP) on a pair of pipes.

qmp_reply=
# Sends one command (JSON) and waits for its answer; events on the way are
# kept in $work/qmp-events. False on an error answer or no answer in 10 s.
qmp() {
  echo "$1" >&"$qmp_in"
  local line
  while IFS= read -r -t 10 -u "$qmp_out" line; do
    case "$line" in
      *'"return"'*) qmp_reply=$line; return 0 ;;
      *'"error"'*) qmp_reply=$line; echo "QMP: $1 -> $line" >&2; return 1 ;;
      *'"event"'*) echo "$line" >>"$work/qmp-events" ;;
    esac
  done
  echo "QMP: no answer to $1" >&2
  return 1
}

# Waits (10 s at most) until QEMU reports the event $1 for the device $2.
qmp_wait_event() {
  local line
  grep -q "\"$1\".*\"$2\"" "$work/qmp-events" 2>/dev/null && return 0
  while IFS= read -r -t 10 -u "$qmp_out" line; do
    echo "$line" >>"$work/qmp-events"
    case "$line" in *"\"$1\""*"\"$2\""*) return 0 ;; esac
  done
  return 1
}

boot_s=
# Boots the guest with a USB host controller and no adapter yet; waits for
# its init to report the share mounted.
boot_guest() {
  mkfifo "$work/qmp.in" "$work/qmp.out"
  local t0
  t0=$(now)
  qemu-system-x86_64 -nodefaults -display none -no-reboot -machine q35 -m 256 -smp 1 \
    -kernel "$ORVEX_QEMU_KERNEL" -initrd "$ORVEX_QEMU_INITRD" \
    -append "console=ttyS0 panic=-1 quiet loglevel=4" \
    -serial "file:$work/console.log" \
    -chardev "pipe,id=qmp,path=$work/qmp" -mon chardev=qmp,mode=control \
    -device qemu-xhci,id=hc \
    -virtfs "local,path=$share,mount_tag=share,security_model=none,id=fs0" \
    -trace usb_serial_set_baud -D "$work/qemu-trace.log" \
    >"$work/qemu.out" 2>&1 &
  qemu_pid=$!
  exec {qmp_in}>"$work/qmp.in" {qmp_out}<"$work/qmp.out"
  local greeting
  IFS= read -r -t 10 -u "$qmp_out" greeting || return 1
  qmp '{"execute":"qmp_capabilities"}' || return 1
  local i
  for ((i = 0; i < 600; ++i)); do
    [ -e "$share/out/ready" ] && break
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  [ -e "$share/out/ready" ] || return 1
  boot_s=$(elapsed "$t0")
}

stop_guest() {
  [ -n "$qemu_pid" ] || return 0
  : >"$share/cmd/poweroff"
  local i
  for ((i = 0; i < 50; ++i)); do
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$qemu_pid" 2>/dev/null || true
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
}

# ---------------------------------------------------------------------------
# Adapters: a usb-serial device on the guest's bus whose other end is the
# pty of a simulated module.

# plug ID PTY SERIAL: the adapter ID, with the USB serial string SERIAL.
plug() {
  qmp "{\"execute\":\"chardev-add\",\"arguments\":{\"id\":\"c-$1\",\"backend\":{\"type\":\"serial\",\"data\":{\"device\":\"$2\"}}}}" &&
    qmp "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"bus\":\"hc.0\",\"chardev\":\"c-$1\",\"serial\":\"$3\",\"id\":\"$1\"}}"
}

# unplug ID [keep]: pulls the adapter out; its line to the module is kept for
# a replug when asked, else let go.
unplug() {
  qmp "{\"execute\":\"device_del\",\"arguments\":{\"id\":\"$1\"}}" || return 1
  qmp_wait_event DEVICE_DELETED "$1" || return 1
  [ "${2:-}" = keep ] && return 0
  # The device lets go of its line a moment after it is deleted.
  local i
  for ((i = 0; i < 50; ++i)); do
    qmp "{\"execute\":\"chardev-remove\",\"arguments\":{\"id\":\"c-$1\"}}" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# replug ID SERIAL: the adapter back in, on the line it had.
replug() {
  qmp "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"bus\":\"hc.0\",\"chardev\":\"c-$1\",\"serial\":\"$2\",\"id\":\"$1\"}}"
}

# ---------------------------------------------------------------------------
# Commands in the guest. The script text goes to the share; the guest runs
# it from the share's root with the tool at /mnt/orvex_flash.

cmd_seq=0
cmd_id=
# guest_start SCRIPT: starts it; $cmd_id names its results.
guest_start() {
  cmd_seq=$((cmd_seq + 1))
  cmd_id=$cmd_seq
  printf '%s\n' "$1" >"$share/cmd/$cmd_id.tmp"
  mv "$share/cmd/$cmd_id.tmp" "$share/cmd/$cmd_id.sh"
}

# guest_wait ID [SECONDS]: its status, or 124 when it did not end in time.
guest_wait() {
  local i limit=$((${2:-60} * 10))
  for ((i = 0; i < limit; ++i)); do
    if [ -e "$share/out/$1.rc" ]; then
      return "$(cat "$share/out/$1.rc")"
    fi
    sleep 0.1
  done
  return 124
}

# guest SCRIPT [SECONDS]: runs it to its end; stdout, stderr in $out, $err.
out=
err=
guest() {
  guest_start "$1"
  local rc=0
  guest_wait "$cmd_id" "${2:-60}" || rc=$?
  out=$share/out/$cmd_id.out
  err=$share/out/$cmd_id.err
  return $rc
}

# ---------------------------------------------------------------------------
# Simulated modules on the host.

# A module stands in for hardware, which answers in its own time whatever
# the host's load: as in the other suites, it runs at a real-time priority
# where the system allows it. QEMU and the tool in the guest do not.
peer_priority=
if chrt -r 20 true 2>/dev/null; then
  peer_priority="chrt -r 20"
else
  echo "note: simulated modules at ordinary priority: heavy load may fail runs"
fi

# sim_start NAME ARGS...: a module whose statistics go to $work/NAME.stats
# and whose flash is $work/NAME.flash (loaded from there when it exists);
# its pty in ${sim_tty[NAME]}.
sim_start() {
  local name=$1
  shift
  rm -f "$work/$name".{stats,out,err}
  # ORVEX_QEMU_TRACE=1: every module's exchanges decoded in $work/NAME.err.
  [ -n "${ORVEX_QEMU_TRACE:-}" ] && set -- "$@" --trace
  $peer_priority "$ORVEX_QEMU_SIM" --stats "$work/$name.stats" --flash "$work/$name.flash" \
    --rate-trace "$work/qemu-trace.log" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  sim_pid[$name]=$!
  local i
  for ((i = 0; i < 50; ++i)); do
    grep -q '^ready ' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  sim_tty[$name]=$(sed -nE 's/^ready tty=([^ ]*).*/\1/p' "$work/$name.out")
  [ -n "${sim_tty[$name]}" ]
}

# sim_stop NAME: ends the module; its statistics are then in its file.
sim_stop() {
  local pid=${sim_pid[$1]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "sim_pid[$1]"
}

# sim_stat NAME KEY: one figure of the module's exit statistics.
sim_stat() { sed -nE "s/^$2 //p" "$work/$1.stats"; }
