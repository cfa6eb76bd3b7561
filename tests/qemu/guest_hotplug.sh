#!/bin/sh
# Device events in the guest: what a desktop's device manager does for a USB
# serial adapter. The port goes to the dialout group, and
# /dev/serial/by-id/usb-<maker>_<product>_<serial>-if<nn>-port<n> points at
# it while it is plugged in.
export PATH=/bin:/sbin
[ "$SUBSYSTEM" = tty ] || exit 0
case "$DEVNAME" in ttyUSB*) ;; *) exit 0 ;; esac
ids=/dev/serial/by-id
if [ "$ACTION" = remove ]; then
  for l in "$ids"/*; do
    [ "$(readlink "$l")" = "../../$DEVNAME" ] && rm -f "$l"
  done
  exit 0
fi
[ "$ACTION" = add ] || exit 0
i=0
while [ ! -e "/dev/$DEVNAME" ] && [ $i -lt 100 ]; do
  usleep 10000
  i=$((i + 1))
done
chgrp 20 "/dev/$DEVNAME"
chmod 660 "/dev/$DEVNAME"
port=$(readlink -f "/sys$DEVPATH/device")  # the usb-serial port
intf=${port%/*}
usb=${intf%/*}
word() { tr ' ' _ <"$1" 2>/dev/null; }
num=$(cat "$intf/bInterfaceNumber" 2>/dev/null)
mkdir -p "$ids"
ln -sf "../../$DEVNAME" \
  "$ids/usb-$(word "$usb/manufacturer")_$(word "$usb/product")_$(word "$usb/serial")-if${num:-00}-port$(cat "$port/port_number" 2>/dev/null || echo 0)"
