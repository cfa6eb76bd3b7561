#!/bin/busybox sh
# The guest's first process. Mounts the kernel's file systems, loads the USB
# serial driver stack and the share, makes the /dev/serial/by-id links a
# desktop's device manager would make, then runs the host's commands: each
# file cmd/N.sh that appears in the share runs in the background with its
# stdout, stderr and status written to out/N.{out,err,rc}.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /tmp /mnt
mount -t devpts devpts /dev/pts
mount -t tmpfs tmp /tmp

# Every device event runs /sbin/hotplug from here on (the kernel's events
# read from its netlink socket), so the adapters the drivers find below get
# their links too.
uevent /sbin/hotplug &
while read -r m; do
  insmod "/modules/$m" || echo "guest: insmod $m failed"
done </modules/order
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /mnt || {
  echo "guest: no share"
  poweroff -f
}
mkdir -p /mnt/cmd /mnt/out
echo "$(cut -d' ' -f1 /proc/uptime)" >/mnt/out/ready

while :; do
  for f in /mnt/cmd/*.sh; do
    [ -e "$f" ] || continue
    n=${f##*/}
    n=${n%.sh}
    mv "$f" "/mnt/cmd/$n.run" || continue
    (
      cd /mnt
      sh "/mnt/cmd/$n.run" >"/mnt/out/$n.out" 2>"/mnt/out/$n.err"
      echo $? >"/mnt/out/$n.rc.tmp"
      mv "/mnt/out/$n.rc.tmp" "/mnt/out/$n.rc"
    ) &
  done
  [ -e /mnt/cmd/poweroff ] && poweroff -f
  usleep 20000
done
