#!/usr/bin/env bash
# Checks the Debian package make package built: its control fields, that it
# holds the programs, the manual pages and the README where Debian keeps
# them, that its dependencies name the package of every shared library the
# programs load, and that the programs as installed (unpacked into a scratch
# root with dpkg -x) run a demo agenda, ignore the test hooks' variables,
# and their pages format cleanly; lintian finds no error in it.
# Given the Windows zip too, checks that it holds the four programs, and the
# README, docs, manual pages and NIGHTLY.BAT as DOS text.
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
docs=usr/share/doc/2klen
for f in usr/share/man/man1/2klen.1.gz usr/share/man/man1/agendadb.1.gz $docs/README.md.gz \
         $docs/copyright $docs/changelog.gz $docs/examples/2klen.cron $docs/examples/NIGHTLY.BAT \
         $docs/docs/running.md.gz $docs/docs/agendadb.md.gz $docs/docs/recovery.md.gz \
         $docs/docs/formats.md.gz $docs/docs/windows.md.gz; do
  [ -f "$root/$f" ] || fail "/$f missing"
done
# The documentation as the sources hold it, compressed; the examples as they are.
for f in README.md docs/running.md docs/windows.md; do
  zcat "$root/$docs/$f.gz" | cmp -s - "$here/../../$f" || fail "/$docs/$f.gz is not $f"
done
for f in 2klen.cron NIGHTLY.BAT; do
  cmp -s "$root/$docs/examples/$f" "$here/../../examples/$f" || fail "/$docs/examples/$f is not examples/$f"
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
[ "$("$bin/agendadb" --version | head -n 1)" = "agendadb (2klen) $version" ] || fail "agendadb --version: $("$bin/agendadb" --version)"
"$bin/agendadb" --version | grep -q 'MIT License' || fail "agendadb --version names no licence"
zcat "$root/usr/share/doc/2klen/changelog.gz" | head -n 1 | grep -q "^2klen ($version) " \
  || fail "the changelog's latest entry is not $version"
"$bin/agendadb" --help | grep '^usage: agendadb' >/dev/null || fail "agendadb --help prints no usage"
work="$scratch/agenda"
mkdir "$work" && cd "$work"
"$bin/agendadb" init >/dev/null
printf 'news.zip\r\nfiles.arj\r\n' > HUB.DLR
# The test hooks are not in the shipped programs: a fault, a pause point and
# a trace asked for are not obeyed.
out=$(XBASE_FAULT=full:1 XBASE_PAUSE=held:"$scratch/go" XBASE_TRACE="$scratch/trace" \
      timeout 20 "$bin/2klen" daily hub) || fail "2klen daily hub failed: $out"
[ ! -e "$scratch/trace" ] && [ ! -e "$scratch/go.reached" ] || fail "2klen obeyed XBASE_TRACE or XBASE_PAUSE"
expected=$'Adding to Agenda DAILY for HUB\nAdding to Agenda DAILY for HUB\nAdding agenda item DAILY\nAdded file NEWS.ZIP\nAdded file FILES.ARJ'
[ "$out" = "$expected" ] || fail "2klen daily hub printed: $out"
[ ! -e HUB.DLR ] || fail "the list is still there after a run with status 0"
listed=$("$bin/agendadb" list DAILY | awk 'NR > 1 {print $1, $2, ($1 == "item" ? $7 " " $8 : "")}')
[ "$listed" = $'header 1 \nitem 2 1 XXNEWS.ZIP\nitem 3 2 XXFILES.ARJ' ] || fail "agendadb list DAILY: $listed"
"$bin/agendadb" check | grep '^agendadb: clean:' >/dev/null || fail "agendadb check: $("$bin/agendadb" check)"
XBASE_FAULT=fail:1 XBASE_PAUSE=held:"$scratch/go" timeout 20 "$bin/agendadb" reindex >/dev/null \
  || fail "agendadb reindex obeyed XBASE_FAULT or XBASE_PAUSE"
status=0
out=$("$bin/2klen" daily hub) || status=$?
[ "$status" = 1 ] && [ "$out" = $'\nError - HUB.DLR not found.' ] || fail "2klen without a list: status $status, printed: $out"

# The installed manual pages.
bash "$here/check_man.sh" "$root"/usr/share/man/man1/*.1.gz
for page in 2klen agendadb; do
  text=$(mandoc -T ascii "$root/usr/share/man/man1/$page.1.gz" | sed 's/.\x08//g')
  grep "^ *$page - " >/dev/null <<<"$text" || fail "$page.1.gz formats without its NAME line"
  tail -n 1 <<<"$text" | grep -q "^2klen $version " || fail "$page.1.gz: footer $(tail -n 1 <<<"$text")"
done

# lintian: no error (the notes that stay are listed in docs/development.md).
if command -v lintian >/dev/null; then
  lint_status=0
  lint_out=$(lintian --fail-on error --info "$deb" 2>&1) || lint_status=$?
  grep -v 'running with root privileges' <<<"$lint_out" || true
  [ "$lint_status" = 0 ] || fail "lintian reports errors on $(basename "$deb")"
else
  fail "lintian is missing (scripts/install-test-deps.sh installs it)"
fi
echo "test_package: $(basename "$deb") is good"

[ -n "$zip" ] || exit 0
/usr/bin/python3 - "$zip" "$version" <<'PY'
import sys, zipfile
path, version = sys.argv[1], sys.argv[2]
top = f"2klen-{version}-windows/"
programs = [f"{top}{arch}/{p}.exe" for arch in ("win64", "win32") for p in ("2klen", "agendadb")]
texts = [top + t for t in ("README.txt", "2klen.txt", "agendadb.txt", "examples/NIGHTLY.BAT")] + \
    [f"{top}docs/{d}.txt" for d in ("running", "agendadb", "recovery", "formats", "windows")]
with zipfile.ZipFile(path) as z:
    files = {i.filename for i in z.infolist() if not i.is_dir()}
    if files != set(programs + texts):
        sys.exit(f"test_package: {path} holds {sorted(files)}")
    for p in programs:
        data = z.read(p)
        if not data.startswith(b"MZ"):
            sys.exit(f"test_package: {p} is not a Windows program")
        if any(hook in data for hook in (b"XBASE_FAULT", b"XBASE_PAUSE", b"XBASE_TRACE")):
            sys.exit(f"test_package: {p} holds the test hooks")
    for t in texts:
        data = z.read(t)
        lines = data.split(b"\r\n")
        if b"\x08" in data or any(b"\n" in line or b"\r" in line for line in lines) or lines[-1]:
            sys.exit(f"test_package: {t} is not plain DOS text")
print(f"test_package: {path.rsplit('/', 1)[-1]} is good")
PY
