#!/usr/bin/env bash
# make install twice (two staged roots), then what make package does to the
# build tree's install manifest (CPack's staging install writes over it),
# then make uninstall: every file both installs wrote is gone, with the
# documentation directories they made, and nothing else is: a file of the
# user's beside them, the staged tree of the package. Uses the Release tree
# make release built; leaves the real out/installed-files.txt alone.
#   test_install.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "test_install: $*" >&2; exit 1; }
m() { make -C "$root" --no-print-directory OUT="$scratch/out" "$@" >"$scratch/make.log" 2>&1 ||
        { cat "$scratch/make.log" >&2; fail "make $* failed"; }; }

m install DESTDIR="$scratch/a" PREFIX=/usr/local
m install DESTDIR="$scratch/b" PREFIX=/opt/2klen
for f in a/usr/local/bin/2klen a/usr/local/share/doc/2klen/examples/2klen.cron \
         a/usr/local/share/doc/2klen/docs/running.md b/opt/2klen/bin/agendadb; do
  [ -f "$scratch/$f" ] || fail "make install did not write $f"
done
echo "mine" >"$scratch/a/usr/local/bin/mine"
DESTDIR="$scratch/staged" cmake --install "$root/build-release" --prefix /usr >/dev/null
m uninstall
left=$(cd "$scratch" && find a b -type f | sort)
[ "$left" = "a/usr/local/bin/mine" ] || fail "make uninstall left: $left"
[ ! -e "$scratch/a/usr/local/share/doc/2klen" ] || fail "make uninstall left the documentation directory"
[ -f "$scratch/staged/usr/bin/2klen" ] || fail "make uninstall removed files make install did not write"
[ ! -e "$scratch/out/installed-files.txt" ] || fail "the list of installed files is still there"
status=0
make -C "$root" --no-print-directory OUT="$scratch/out" uninstall >/dev/null 2>&1 || status=$?
[ "$status" != 0 ] || fail "make uninstall with nothing installed succeeded"
echo "test_install: make uninstall removes what make install wrote"
