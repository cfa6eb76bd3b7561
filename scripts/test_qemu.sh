#!/usr/bin/env bash
# The tool against a real USB serial driver: a small Linux guest under QEMU
# whose serial port is an emulated USB serial adapter, driven by the guest
# kernel's own ftdi_sio driver, with orvex_sim on the host at the adapter's
# far end (a pty). Builds a static tool and the simulator (build-qemu/),
# fetches the distribution's kernel (unpacked, not installed), assembles a
# busybox initramfs, boots the guest once and runs the cases of
# tests/qemu/cases.sh. Ends with "QEMU stage: N passed, N failed".
#
# Without CI=true a missing package or a guest that does not boot skips the
# stage (status 0, "QEMU stage: skipped: ..."); under CI=true both fail it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh

ORVEX_QEMU_PACKAGES=(qemu-system-x86 busybox-static xz-utils)
build=$root/build-qemu
ci=${CI:-false}

give_up() {
  if [ "$ci" = true ]; then
    echo "QEMU stage: cannot run: $1"
    echo "QEMU stage: 0 passed, 1 failed"
    exit 1
  fi
  echo "QEMU stage: skipped: $1"
  exit 0
}

orvex_need_packages "${ORVEX_BUILD_PACKAGES[@]}" "${ORVEX_QEMU_PACKAGES[@]}" || give_up "packages missing"

# The tool runs in the guest with no libraries there: linked statically. The
# simulator comes from the same build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_TESTS=OFF \
  -DORVEX_WERROR="${ORVEX_WERROR:-ON}" -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$build" -j "${ORVEX_QEMU_JOBS:-2}" --target orvex_flash orvex_sim >/dev/null

# ---------------------------------------------------------------------------
# The guest: the kernel of the distribution's current kernel package (the
# version changes with security updates, so it is looked up here), its USB
# serial and share modules, busybox and the init scripts.

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | sed -nE 's/^ *Depends: (linux-image-[0-9][^ ]*-amd64)$/\1/p' | head -n 1
}
pkg=
kver=
resolve_kernel() {
  pkg=$(kernel_package)
  kver=
  [ -n "$pkg" ] && kver=$(apt-cache policy "$pkg" | sed -nE 's/^ *Candidate: (.*)$/\1/p')
  [ -n "$kver" ]
}
# The kernel's .deb in $1, once more after bringing the package lists up to
# date (as root) when they lack it or are older than the archive (a
# security update replaced the version).
fetch_kernel() {
  if resolve_kernel && (cd "$1" && apt-get download -qq "$pkg=$kver" 2>/dev/null); then return 0; fi
  [ "$(id -u)" -eq 0 ] || return 1
  apt-get update -qq >/dev/null 2>&1 || true
  resolve_kernel && (cd "$1" && apt-get download -qq "$pkg=$kver" 2>/dev/null)
}
if ! resolve_kernel; then
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq >/dev/null 2>&1 || true; fi
  resolve_kernel || give_up "no kernel package found (apt-get update first)"
fi
kdir=$build/guest/$pkg-$kver

# A module file's bytes, compressed or not.
module_bytes() {
  case $1 in
    *.xz) xz -dc "$1" ;;
    *.zst) zstd -dcq "$1" ;;
    *.gz) gzip -dc "$1" ;;
    *) cat "$1" ;;
  esac
}

# Modules in load order (what each needs first), from the depends= field of
# each module's own information.
module_closure() {
  local tree=$1
  shift
  local -A seen=()
  local order=()
  visit() {
    local name=${1//-/_}
    [ -n "${seen[$name]:-}" ] && return
    seen[$name]=1
    local file
    file=$(find "$tree" -name "$name.ko*" -o -name "${name//_/-}.ko*" | head -n 1)
    [ -n "$file" ] || return 0  # built in
    local dep
    for dep in $(module_bytes "$file" | tr '\0' '\n' | sed -n 's/^depends=//p' | head -n 1 | tr ',' ' '); do visit "$dep"; done
    order+=("${file#"$tree"/}")
  }
  local m
  for m in "$@"; do visit "$m"; done
  printf '%s\n' "${order[@]}"
}

if [ ! -s "$kdir/vmlinux" ]; then
  echo "== QEMU stage: unpacking $pkg $kver"
  dl=$build/guest/dl
  rm -rf "$dl" && mkdir -p "$dl"
  fetch_kernel "$dl" || give_up "apt-get download of the kernel package failed (apt-get update first)"
  kdir=$build/guest/$pkg-$kver
  rm -rf "$kdir" && mkdir -p "$kdir"
  mv "$dl" "$kdir/dl"
  dpkg-deb -x "$kdir"/dl/*.deb "$kdir/x"
  vmlinuz=$(ls "$kdir"/x/boot/vmlinuz-*)
  # The kernel boots faster uncompressed: the xz stream inside the bzImage.
  off=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1)
  tail -c +$((off + 1)) "$vmlinuz" | xz -dc --single-stream >"$kdir/vmlinux.tmp" 2>/dev/null || true
  [ "$(head -c 4 "$kdir/vmlinux.tmp" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || give_up "no vmlinux in $vmlinuz"
  tree=$(ls -d "$kdir"/x/lib/modules/*/kernel)
  mkdir -p "$kdir/modules"
  module_closure "$tree" xhci-pci usbserial ftdi_sio 9pnet_virtio 9p virtio_pci >"$kdir/modules/order.paths"
  while read -r p; do
    m=${p##*/}
    module_bytes "$tree/$p" >"$kdir/modules/${m%%.ko*}.ko"
    echo "${m%%.ko*}.ko" >>"$kdir/modules/order"
  done <"$kdir/modules/order.paths"
  rm -rf "$kdir/x" "$kdir/dl" "$kdir/modules/order.paths"
  mv "$kdir/vmlinux.tmp" "$kdir/vmlinux"
fi

initrd=$build/guest/initramfs.cpio.gz
rm -rf "$build/guest/root" && mkdir -p "$build/guest/root"/{bin,sbin,etc,modules,proc,sys,dev,mnt,tmp}
(
  cd "$build/guest/root"
  cp /bin/busybox bin/busybox
  cp "$root/tests/qemu/guest_init.sh" init
  cp "$root/tests/qemu/guest_hotplug.sh" sbin/hotplug
  chmod 755 init sbin/hotplug
  cp "$kdir"/modules/* modules/
  printf 'root:x:0:0::/root:/bin/sh\nuser:x:1000:1000::/tmp:/bin/sh\n' >etc/passwd
  printf 'root:x:0:\ndialout:x:20:user\nuser:x:1000:\n' >etc/group
  find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$initrd"
)
echo "== QEMU stage: guest $pkg $kver, initramfs $(($(stat -c %s "$initrd") / 1024)) KiB"

export ORVEX_QEMU_KERNEL=$kdir/vmlinux ORVEX_QEMU_INITRD=$initrd
export ORVEX_QEMU_TOOL=$build/orvex_flash ORVEX_QEMU_SIM=$build/sim/orvex_sim
# Each wait in the cases is bounded; this bounds them all (no summary line
# then: the test script counts one failure).
exec timeout 600 bash "$root/tests/qemu/cases.sh"
