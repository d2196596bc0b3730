#!/usr/bin/env bash
# Checks the Debian package make package built: its control fields, that it
# holds the programs, the manual pages and the README where Debian keeps
# them, that its dependencies name the package of every shared library the
# programs load, and that the programs as installed (unpacked into a scratch
# root with dpkg -x) run a demo agenda and their pages format cleanly.
# Given the Windows zip too, checks that it holds the four programs and the
# README and manual pages as DOS text.
#   test_package.sh out/2klen_VERSION_amd64.deb [out/2klen-VERSION-windows.zip]
set -euo pipefail
deb=$(realpath "$1")
zip=${2:+$(realpath "$2")}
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
"$bin/agendadb" --help | grep '^usage: agendadb' >/dev/null || fail "agendadb --help prints no usage"
work="$scratch/agenda"
mkdir "$work" && cd "$work"
"$bin/agendadb" init >/dev/null
printf 'news.zip\r\nfiles.arj\r\n' > HUB.DLR
out=$("$bin/2klen" daily hub) || fail "2klen daily hub failed: $out"
expected=$'Adding to Agenda DAILY for HUB\nAdding to Agenda DAILY for HUB\nAdding agenda item DAILY\nAdded file NEWS.ZIP\nAdded file FILES.ARJ'
[ "$out" = "$expected" ] || fail "2klen daily hub printed: $out"
[ ! -e HUB.DLR ] || fail "the list is still there after a run with status 0"
listed=$("$bin/agendadb" list DAILY | awk 'NR > 1 {print $1, $2, ($1 == "item" ? $7 " " $8 : "")}')
[ "$listed" = $'header 1 \nitem 2 1 XXNEWS.ZIP\nitem 3 2 XXFILES.ARJ' ] || fail "agendadb list DAILY: $listed"
"$bin/agendadb" check | grep '^agendadb: clean:' >/dev/null || fail "agendadb check: $("$bin/agendadb" check)"
status=0
out=$("$bin/2klen" daily hub) || status=$?
[ "$status" = 1 ] && [ "$out" = $'\nError - HUB.DLR not found.' ] || fail "2klen without a list: status $status, printed: $out"

# The installed manual pages.
bash "$here/check_man.sh" "$root"/usr/share/man/man1/*.1.gz
for page in 2klen agendadb; do
  mandoc -T ascii "$root/usr/share/man/man1/$page.1.gz" | sed 's/.\x08//g' | grep "^ *$page - " >/dev/null \
    || fail "$page.1.gz formats without its NAME line"
done
echo "test_package: $(basename "$deb") is good"

[ -n "$zip" ] || exit 0
/usr/bin/python3 - "$zip" "$version" <<'PY'
import sys, zipfile
path, version = sys.argv[1], sys.argv[2]
top = f"2klen-{version}-windows/"
programs = [f"{top}{arch}/{p}.exe" for arch in ("win64", "win32") for p in ("2klen", "agendadb")]
texts = [top + t for t in ("README.txt", "2klen.txt", "agendadb.txt")]
with zipfile.ZipFile(path) as z:
    files = {i.filename for i in z.infolist() if not i.is_dir()}
    if files != set(programs + texts):
        sys.exit(f"test_package: {path} holds {sorted(files)}")
    for p in programs:
        if not z.read(p).startswith(b"MZ"):
            sys.exit(f"test_package: {p} is not a Windows program")
    for t in texts:
        data = z.read(t)
        lines = data.split(b"\r\n")
        if b"\x08" in data or any(b"\n" in line or b"\r" in line for line in lines) or lines[-1]:
            sys.exit(f"test_package: {t} is not plain DOS text")
print(f"test_package: {path.rsplit('/', 1)[-1]} is good")
PY
