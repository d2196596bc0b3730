#!/bin/sh
# The init of a test node (make-guest.sh puts it in the initramfs). Loads
# the modules, brings the network up at the address the kernel command line
# gives (bed.ip=), mounts this machine's userland read-only over 9p and runs
# the test agent (bed.agent=, a path of that userland) inside it, as root of
# the node; the mounts of the share are the agent's business. The node
# powers off when the agent ends.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ip=""; agent=""; port=7000
for word in $(cat /proc/cmdline); do
  case "$word" in
    bed.ip=*) ip="${word#bed.ip=}" ;;
    bed.agent=*) agent="${word#bed.agent=}" ;;
    bed.port=*) port="${word#bed.port=}" ;;
    bed.name=*) hostname "${word#bed.name=}" ;;
  esac
done
for m in virtio_pci 9pnet_virtio 9p virtio_net sha512 cmac ccm gcm cifs nfsv4; do
  modprobe "$m" || echo "init: modprobe $m failed"
done
ip link set lo up
ip addr add "$ip/24" dev eth0
ip link set eth0 up
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose host /host ||
  { echo "init: no 9p share"; poweroff -f; }
# What the userland writes, and the mount points of the shares.
for d in tmp run mnt; do mount -t tmpfs -o size=256m tmpfs "/host/$d"; done
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
echo "init: node $ip up, starting the agent"
PYTHONDONTWRITEBYTECODE=1 chroot /host /usr/bin/python3 "$agent" --port "$port"
echo "init: agent ended ($?)"
poweroff -f
