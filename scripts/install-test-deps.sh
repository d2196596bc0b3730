#!/usr/bin/env bash
# Installs the Debian packages the tests need, when they are missing: the
# compilers and test libraries, and the two independent xBase readers the
# tests read our files back with.
set -euo pipefail
packages=(cmake g++ clang libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev
          perl libdbd-xbase-perl python3 python3-dbfread util-linux)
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
