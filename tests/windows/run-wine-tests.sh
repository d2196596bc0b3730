#!/usr/bin/env bash
# Runs the black-box suites and the Windows-only tests against Windows builds
# under Wine, headless.
#
#   run-wine-tests.sh WORK WINHOLD EXE_DIR...
#
# WORK is a directory of the build tree: the Wine prefix lives there, made
# once and kept. WINHOLD is the helper winhold.exe. Each EXE_DIR holds a
# 2klen.exe and an agendadb.exe; the suites run on each in turn, when this
# Wine can start it (it says so when it cannot).
#
# With TWOKLEN_RESULTS naming a file, each suite adds a line to it: "passed",
# "failed" or "skipped", then "wine:SUITE on BUILD" (make test sums them up).
#
# One wineserver serves the whole run (started persistent, stopped at the
# end), so that each program does not pay for starting one. The every-N
# loops of the suites try every TWOKLEN_SAMPLE-th step only (3 unless set):
# a Windows program started under Wine costs some 0.3 s.
#
# Code pages. Wine takes a program's ANSI and OEM code pages from the
# locale in LANG (the registry's Nls\CodePage values do not change them),
# so the locales are compiled here with localedef into WORK/locales and
# given through LOCPATH. Every suite runs under en_US (ANSI 1252, OEM 437);
# the suites whose cases depend on the code page (names above 127, the
# batch file) run again under de_DE (850), ja_JP (932), zh_CN (936), ko_KR
# (949) and zh_TW (950). Each run tells the suites the pair it asked for
# (TWOKLEN_CODE_PAGES), and they check it against GetACP/GetOEMCP.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 WORK WINHOLD EXE_DIR..." >&2; exit 2; }
work=$(realpath "$1")
winhold=$(realpath "$2")
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)

export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export TWOKLEN_WINE=${WINE:-wine} TWOKLEN_SAMPLE=${TWOKLEN_SAMPLE:-3}
export TWOKLEN_FIXTURES="$root/tests/fixtures" WINHOLD_BIN="$winhold"
unset DISPLAY WAYLAND_DISPLAY LC_ALL LC_CTYPE
export LOCPATH="$work/locales"
# locale  ANSI  OEM; the first is the one every suite runs under.
code_pages=("en_US 1252 437" "de_DE 1252 850" "ja_JP 932 932" "zh_CN 936 936"
            "ko_KR 949 949" "zh_TW 950 950")
mkdir -p "$LOCPATH"
for entry in "${code_pages[@]}"; do
  locale=${entry%% *}
  # localedef may warn (and exit 1) about a locale it made all the same.
  [ -d "$LOCPATH/$locale.UTF-8" ] ||
    localedef -i "$locale" -f UTF-8 "$LOCPATH/$locale.UTF-8" >/dev/null 2>&1 || true
  [ -d "$LOCPATH/$locale.UTF-8" ] ||
    echo "wine: cannot compile the locale $locale.UTF-8 (the package locales has its sources)"
done
export LANG=C.UTF-8  # the prefix is made as before the code pages were set

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine: making the prefix $WINEPREFIX"
  wineboot -i </dev/null >"$work/wineboot.log" 2>&1
  wineserver -w
fi
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

record() { [ -z "${TWOKLEN_RESULTS:-}" ] || echo "$1 $2" >>"$TWOKLEN_RESULTS"; }

# Runs `suites` on the build of $TWOKLEN_BIN under the locale of the entry
# $1 of code_pages; a locale that was not compiled is said to be left out.
run_under() {
  local locale ansi oem
  read -r locale ansi oem <<<"$1"
  shift
  if [ ! -d "$LOCPATH/$locale.UTF-8" ]; then
    echo "wine: no locale $locale.UTF-8: code page $oem is NOT tested"
    status=1
    return
  fi
  export LANG="$locale.UTF-8" TWOKLEN_CODE_PAGES="$ansi $oem"
  for suite in "$@"; do
    echo "wine: $suite on $dir, code pages $ansi/$oem ($locale)"
    if /usr/bin/python3 "$root/$suite"; then
      record passed "wine:$suite on $(basename "$dir") cp$oem"
    else
      record failed "wine:$suite on $(basename "$dir") cp$oem"
      status=1
    fi
  done
}

status=0
for dir in "$@"; do
  dir=$(realpath "$dir")
  export TWOKLEN_BIN="$dir/2klen.exe" AGENDADB_BIN="$dir/agendadb.exe"
  # Without arguments 2klen prints its syntax line and exits 1; a Wine that
  # cannot start the build (a 32-bit one without wine32) does neither.
  probe=0
  "$TWOKLEN_WINE" "$TWOKLEN_BIN" </dev/null >"$work/probe.out" 2>&1 || probe=$?
  if [ "$probe" -ne 1 ] || ! grep -q "Syntax:" "$work/probe.out"; then
    echo "wine: cannot run $TWOKLEN_BIN (a 32-bit build needs wine32): its tests are NOT run"
    record skipped "wine:suites on $(basename "$dir")"
    continue
  fi
  run_under "${code_pages[0]}" \
    tests/blackbox/test_2klen.py tests/blackbox/test_2klen_failures.py \
    tests/blackbox/test_agendadb.py \
    tests/blackbox/test_agendadb_items.py tests/blackbox/test_agendadb_import.py \
    tests/blackbox/test_crash.py \
    tests/windows/test_windows.py tests/windows/test_windows_names.py \
    tests/windows/test_nightly.py tests/blackbox/test_pack.py tests/blackbox/test_history.py \
    tests/blackbox/test_backup.py tests/blackbox/test_agendadb_edits.py
  for entry in "${code_pages[@]:1}"; do
    run_under "$entry" tests/windows/test_windows_names.py tests/windows/test_nightly.py
  done
done
exit $status
