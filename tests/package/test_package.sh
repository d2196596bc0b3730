#!/usr/bin/env bash
# Checks the Debian package make package built: its control fields, that it
# holds the programs, the manual pages and the README where Debian keeps
# them, that its dependencies name the package of every shared library the
# programs load, and that the programs as installed (unpacked into a scratch
# root with dpkg -x) run a demo agenda and their pages format cleanly.
#   test_package.sh out/2klen_VERSION_amd64.deb
set -euo pipefail
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "test_package: $*" >&2; exit 1; }

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
[ "$(field Package)" = 2klen ] || fail "package name is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture is '$(field Architecture)'"
[ "$(basename "$deb")" = "2klen_${version}_$(field Architecture).deb" ] || fail "file name $(basename "$deb") does not match its fields"
# The package names of Depends, one a line, without versions.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer or Description missing"

# Contents, unpacked as dpkg -i would place them.
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/2klen usr/bin/agendadb; do
  [ -x "$root/$f" ] || fail "/$f missing or not executable"
done
for f in usr/share/man/man1/2klen.1.gz usr/share/man/man1/agendadb.1.gz usr/share/doc/2klen/README.md; do
  [ -f "$root/$f" ] || fail "/$f missing"
done
unexpected=$(cd "$root" && find . -type f ! -path './usr/bin/*' ! -path './usr/share/man/man1/*' ! -path './usr/share/doc/2klen/*')
[ -z "$unexpected" ] || fail "files outside the expected places: $unexpected"

# Every shared library the programs load belongs to a package Depends names.
for program in 2klen agendadb; do
  for lib in $(ldd "$root/usr/bin/$program" | awk '$2 == "=>" && $3 ~ /^\// {print $3}'); do
    owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")" 2>/dev/null || dpkg -S "/usr$lib" 2>/dev/null) \
      || fail "no package owns $lib, loaded by $program"
    owner=${owner%%:*}
    grep -qxF "$owner" <<<"$depends" || fail "$program loads $lib of $owner, which Depends does not name"
  done
done

# The installed programs on a demo agenda.
bin="$root/usr/bin"
[ "$("$bin/agendadb" --version)" = "agendadb $version" ] || fail "agendadb --version: $("$bin/agendadb" --version)"
"$bin/agendadb" --help | grep -q '^usage: agendadb' || fail "agendadb --help prints no usage"
work="$scratch/agenda"
mkdir "$work" && cd "$work"
"$bin/agendadb" init >/dev/null
printf 'news.zip\r\nfiles.arj\r\n' > HUB.DLR
out=$("$bin/2klen" daily hub) || fail "2klen daily hub failed: $out"
expected=$'Adding to Agenda DAILY for HUB\nAdding to Agenda DAILY for HUB\nAdding agenda item DAILY\nAdded file NEWS.ZIP\nAdded file FILES.ARJ'
[ "$out" = "$expected" ] || fail "2klen daily hub printed: $out"
[ ! -e HUB.DLR ] || fail "the list is still there after a run with status 0"
[ "$("$bin/agendadb" list DAILY | grep -c 'XX')" = 2 ] || fail "agendadb list: $("$bin/agendadb" list DAILY)"
"$bin/agendadb" check | grep -q '^agendadb: clean:' || fail "agendadb check: $("$bin/agendadb" check)"
status=0
out=$("$bin/2klen" daily hub) || status=$?
[ "$status" = 1 ] && [ "$out" = $'\nError - HUB.DLR not found.' ] || fail "2klen without a list: status $status, printed: $out"

# The installed manual pages.
bash "$here/check_man.sh" "$root"/usr/share/man/man1/*.1.gz
for page in 2klen agendadb; do
  mandoc -T ascii "$root/usr/share/man/man1/$page.1.gz" | sed 's/.\x08//g' | grep -q "^ *$page - " \
    || fail "$page.1.gz formats without its NAME line"
done
echo "test_package: $(basename "$deb") is good"
