#!/usr/bin/env bash
# Installs the Debian packages the tests need, when they are missing: the
# compilers and test libraries, the two independent xBase readers the tests
# read our files back with, what the package checks use (mandoc lints the
# manual pages, lintian the Debian package; dpkg-dev and file let CPack find
# the library dependencies of the Debian package), and the MinGW-w64 cross-compilers and Wine (64- and
# 32-bit) the Windows builds are made and tested with, and the glibc locale
# sources (locales) the Wine tests compile the locales of their code pages from;
# and the file servers (Samba, nfs-ganesha), qemu, busybox and the client tools
# the network test bed (tests/network) is built from.
set -euo pipefail
packages=(cmake g++ clang libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev
          perl libdbd-xbase-perl python3 python3-dbfread util-linux
          mandoc dpkg-dev file lintian
          g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 locales
          samba nfs-ganesha nfs-ganesha-vfs qemu-system-x86 busybox-static iproute2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # wine32 is a package of the i386 architecture.
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -q || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
