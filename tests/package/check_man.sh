#!/usr/bin/env bash
# Lints manual pages (plain or gzipped): mandoc -T lint must report nothing,
# at any level, and where man-db is installed its formatter must give no
# warning at the width of a terminal.
#   check_man.sh PAGE...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: check_man.sh PAGE..." >&2; exit 2; }
command -v mandoc >/dev/null || { echo "check_man: mandoc is missing (scripts/install-test-deps.sh)" >&2; exit 1; }
failed=0
for page in "$@"; do
  if ! mandoc -T lint "$page"; then
    echo "check_man: $page: mandoc -T lint reports the lines above" >&2
    failed=1
  fi
  if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || {
      echo "check_man: $page: man -l failed: $warnings" >&2
      failed=1
      continue
    }
    if [ -n "$warnings" ]; then
      echo "check_man: $page: man --warnings -l: $warnings" >&2
      failed=1
    fi
  fi
done
exit $failed
