#!/usr/bin/env bash
# Runs every suite of make test, once its builds are made, going on past a
# suite that failed, and ends with one line summing them all up:
#
#   summary: 360 passed, 0 failed
#
# (the lines before it name what failed and what was skipped). Each test
# ctest runs counts once (unit tests and black-box suites, plain and
# sanitized); so do the Release unit tests, the package checks, make install
# and uninstall, the fuzzing, each Wine suite on each Windows build, and the
# network suite.
# Exit status 1 if any failed.
#   run-tests.sh JOBS BUILD ASAN_BUILD RELEASE_BUILD FUZZ_BUILD DEB [ZIP]
set -uo pipefail
[ $# -ge 6 ] || { echo "usage: $0 JOBS BUILD ASAN_BUILD RELEASE_BUILD FUZZ_BUILD DEB [ZIP]" >&2; exit 2; }
jobs=$1 build=$2 asan=$3 release=$4 fuzz=$5 deb=$6 zip=${7:-}
results=$(mktemp)
trap 'rm -f "$results" "$results".*.xml "$results".network' EXIT
# The Wine runner adds a line per suite here (tests/windows/run-wine-tests.sh).
export TWOKLEN_RESULTS=$results

record() { echo "$1 $2" >>"$results"; }

# One step that is one suite: passed or failed by its exit status.
step() {
  local name=$1
  shift
  if "$@"; then record passed "$name"; else record failed "$name"; fi
}

# The tests of a ctest build, one result each, from its JUnit report. A
# ctest that failed without a failed test (no tests found, a crash) counts
# as one failure of its own.
run_ctest() {
  local dir=$1 report="$results.$1.xml" status=0
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --output-junit "$report") ||
    status=$?
  local before
  before=$(grep -c '^failed ' "$results")
  if [ -f "$report" ]; then
    /usr/bin/python3 - "$report" "$dir" >>"$results" <<'PY'
import sys
import xml.etree.ElementTree as ET
report, build = sys.argv[1], sys.argv[2]
kinds = {"run": "passed", "fail": "failed", "notrun": "skipped", "disabled": "skipped"}
for case in ET.parse(report).getroot().iter("testcase"):
    print(kinds.get(case.get("status"), "failed"), "%s:%s" % (build, case.get("name")))
PY
  fi
  if [ "$status" != 0 ] && [ "$(grep -c '^failed ' "$results")" = "$before" ]; then
    record failed "$dir:ctest"
  fi
}

run_ctest "$build"
run_ctest "$asan"
step "$release:unit_tests" "$release/tests/unit_tests" --gtest_brief=1
step package bash tests/package/test_package.sh "$deb" ${zip:+"$zip"}
step install bash tests/package/test_install.sh
step fuzzing bash tests/fuzz/run-fuzzers.sh "$fuzz"
wine_before=$(wc -l <"$results")
if ! ${MAKE:-make} --no-print-directory wine-test JOBS="$jobs"; then
  # A failure the suites did not record (a build or a prefix that failed).
  grep -q '^failed wine:' "$results" || record failed wine
fi
[ "$(wc -l <"$results")" -gt "$wine_before" ] || record skipped "wine (no suite ran)"

# Both programs on a file server's shares from two qemu nodes (one result):
# skipped, with the suite's reason, where this machine cannot run the bed.
network_log=$results.network
network_status=0
TWOKLEN_BIN="$(realpath "$build")/2klen" TWOKLEN_GUEST_DIR="$(realpath -m "$build/network")" \
  /usr/bin/python3 tests/network/test_network.py 2>&1 | tee "$network_log" || network_status=$?
if [ "$network_status" != 0 ]; then
  record failed network
elif grep -q '^network suite skipped: ' "$network_log"; then
  record skipped "network ($(sed -n 's/^network suite skipped: //p' "$network_log" | head -1))"
else
  record passed network
fi

count() { grep -c "^$1 " "$results"; }
skipped=$(count skipped)
echo
grep '^failed ' "$results" | sed 's/^failed /failed: /'
if [ "$skipped" != 0 ]; then
  echo "skipped: $skipped ($(grep '^skipped ' "$results" | cut -d' ' -f2- |
                              awk '{ printf "%s%s", (NR > 1 ? ", " : ""), $0 }'))"
fi
echo "summary: $(count passed) passed, $(count failed) failed"
[ "$(count failed)" = 0 ]
