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
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 WORK WINHOLD EXE_DIR..." >&2; exit 2; }
work=$(realpath "$1")
winhold=$(realpath "$2")
shift 2
root=$(cd "$(dirname "$0")/../.." && pwd)

export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export TWOKLEN_WINE=${WINE:-wine} TWOKLEN_SAMPLE=${TWOKLEN_SAMPLE:-3}
export TWOKLEN_FIXTURES="$root/tests/fixtures" WINHOLD_BIN="$winhold"
unset DISPLAY WAYLAND_DISPLAY LC_ALL
export LANG=C.UTF-8  # Wine's code pages then: ANSI 1252, OEM 437

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine: making the prefix $WINEPREFIX"
  wineboot -i </dev/null >"$work/wineboot.log" 2>&1
  wineserver -w
fi
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

record() { [ -z "${TWOKLEN_RESULTS:-}" ] || echo "$1 $2" >>"$TWOKLEN_RESULTS"; }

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
  for suite in tests/blackbox/test_2klen.py tests/blackbox/test_agendadb.py tests/blackbox/test_agendadb_items.py \
               tests/blackbox/test_agendadb_import.py \
               tests/blackbox/test_crash.py tests/windows/test_windows.py \
               tests/blackbox/test_pack.py tests/blackbox/test_history.py tests/blackbox/test_backup.py \
               tests/blackbox/test_agendadb_edits.py; do
    echo "wine: $suite on $dir"
    if /usr/bin/python3 "$root/$suite"; then
      record passed "wine:$suite on $(basename "$dir")"
    else
      record failed "wine:$suite on $(basename "$dir")"
      status=1
    fi
  done
done
exit $status
