#!/usr/bin/env bash
# Installs the Debian packages the tests need, when they are missing: the
# compilers and test libraries, the two independent xBase readers the tests
# read our files back with, and what the package checks use (mandoc lints
# the manual pages; dpkg-dev and file let CPack find the library
# dependencies of the Debian package).
set -euo pipefail
packages=(cmake g++ clang libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev
          perl libdbd-xbase-perl python3 python3-dbfread util-linux
          mandoc dpkg-dev file)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
