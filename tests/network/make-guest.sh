#!/usr/bin/env bash
# Builds what a test node boots, into DIR (default build/network): the
# kernel of Debian's own linux-image package (downloaded with apt-get, only
# unpacked, never installed) and an initramfs of busybox-static with the
# modules a node needs (virtio, 9p, cifs, NFSv4 and the crypto cifs asks
# for). The node sees this machine's userland read-only over 9p and runs
# the test agent from it (init.sh). Done once; a second call finds it made.
#   tests/network/make-guest.sh [DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$(realpath -m "${1:-build/network}")"
mkdir -p "$out"
[ -f "$out/vmlinuz" ] && [ -f "$out/initrd.img" ] && [ "$out/initrd.img" -nt "$here/init.sh" ] && exit 0

# The kernel the linux-image-amd64 metapackage names.
package="$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)"
[ -n "$package" ] || { echo "make-guest: no linux-image package known to apt" >&2; exit 1; }
release="${package#linux-image-}"
if [ ! -d "$out/kernel/lib/modules/$release" ]; then
  rm -rf "$out/kernel" "$out"/linux-image-*.deb
  (cd "$out" && apt-get download "$package" 2>/dev/null) ||
    { apt-get update -q >/dev/null && (cd "$out" && apt-get download "$package"); }
  dpkg-deb -x "$out"/linux-image-*.deb "$out/kernel"
  rm -f "$out"/linux-image-*.deb
fi
cp "$out/kernel/boot/vmlinuz-$release" "$out/vmlinuz"

modules="$out/kernel/lib/modules/$release"
root="$out/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,host,lib/modules/"$release"}
cp /bin/busybox "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
ln -s ../bin/busybox "$root/sbin/modprobe"
cp "$here/init.sh" "$root/init"
chmod +x "$root/init"
# The modules named, the modules they depend on, and the crypto (cifs asks
# for its ciphers by name at mount time).
python3 - "$modules" "$root/lib/modules/$release" <<'PY'
import os, shutil, sys
tree, dest = sys.argv[1], sys.argv[2]
found = {}
for top, _, files in os.walk(os.path.join(tree, "kernel")):
    for f in files:
        if f.endswith(".ko"):
            found[f[:-3].replace("-", "_")] = os.path.join(top, f)
def depends(name):
    data = open(found[name], "rb").read()
    at = data.find(b"\0depends=") + 9
    return [d.replace("-", "_") for d in data[at:data.index(b"\0", at)].decode().split(",") if d]
wanted = set()
def add(name):
    if name in wanted: return
    wanted.add(name)
    for d in depends(name): add(d)
for name in ["virtio_pci", "9pnet_virtio", "9p", "virtio_net", "cifs", "nfsv4", "virtio_console"]:
    add(name)
for name, path in found.items():
    rel = os.path.relpath(path, tree)
    if name in wanted or rel.startswith(("kernel/crypto/", "kernel/arch/x86/crypto/", "kernel/lib/crypto/")):
        os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
        shutil.copy(path, os.path.join(dest, rel))
for f in ("modules.builtin", "modules.order"):
    shutil.copy(os.path.join(tree, f), dest)
PY
busybox depmod -b "$root" "$release"
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 > "$out/initrd.img.new")
mv "$out/initrd.img.new" "$out/initrd.img"
rm -rf "$root"
echo "make-guest: $out/vmlinuz ($release) and $out/initrd.img"
