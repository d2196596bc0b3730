#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build: bash tests/fuzz/run-fuzzers.sh BUILD_DIR
#
#  1. Replays every saved crash input in tests/fuzz/regressions/<target>/ on
#     its target: each must now run clean.
#  2. Builds seed corpora in a temporary directory from tests/fixtures (and,
#     for the journal target, from journals that runs of 2klen stopped at
#     each step leave behind).
#  3. Runs each target for FUZZ_SECONDS seconds (default 30). An input that
#     crashes, hangs or trips a sanitizer is copied into the target's
#     regressions directory, and the script exits non-zero.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../fixtures"
regressions="$here/regressions"
seconds=${FUZZ_SECONDS:-30}
targets=(fuzz_table fuzz_index fuzz_journal fuzz_check fuzz_list)

for target in "${targets[@]}"; do
  if [[ ! -x "$build/tests/fuzz/$target" ]]; then
    echo "missing $build/tests/fuzz/$target: build with make fuzz" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1. Replay saved crashes.
failed=0
for target in "${targets[@]}"; do
  dir="$regressions/$target"
  [[ -d "$dir" ]] || continue
  mapfile -t inputs < <(find "$dir" -type f ! -name '*.md' | sort)
  [[ ${#inputs[@]} -gt 0 ]] || continue
  echo "== replaying ${#inputs[@]} saved input(s) on $target"
  if ! "$build/tests/fuzz/$target" -timeout=10 -rss_limit_mb=2048 "${inputs[@]}" \
      >"$work/replay-$target.log" 2>&1; then
    echo "FAIL: a saved input still breaks $target:" >&2
    tail -n 40 "$work/replay-$target.log" >&2
    failed=1
  fi
done

# 2. Seed corpora.
seed() {  # seed TARGET FILE...
  local dir="$work/corpus/$1"
  shift
  mkdir -p "$dir"
  for file in "$@"; do cp "$file" "$dir/$(basename "$(dirname "$file")")-$(basename "$file")"; done
}
tables=() indexes=() small_indexes=()
for dir in "$fixtures"/*/; do
  name=$(basename "$dir")
  indexes+=("$dir/agendas.NTX")
  [[ $name == large ]] && continue
  tables+=("$dir/agen40.DBF")
  small_indexes+=("$dir/agendas.NTX")
done
seed fuzz_table "${tables[@]}"
seed fuzz_index "${indexes[@]}"
seed fuzz_check "${small_indexes[@]}"
mkdir -p "$work/corpus/fuzz_list"
printf 'file1.zip\r\n\r\nFILE2.ARJ' >"$work/corpus/fuzz_list/crlf"
printf 'news.zip\nbinkley.\x81\x1a after the end\n' >"$work/corpus/fuzz_list/ctrlz"
printf '%038d\n' 0 >"$work/corpus/fuzz_list/long"

# Journals as interrupted runs leave them: stop a run of 2klen at each
# changing operation in turn and keep the journal it leaves.
mkdir -p "$work/corpus/fuzz_journal"
for ((n = 1; n <= 40; n++)); do
  run="$work/run"
  rm -rf "$run" && mkdir "$run"
  cp "$fixtures/small/agen40.DBF" "$fixtures/small/agendas.NTX" "$run/"
  printf 'FILE1.ZIP\r\nFILE2.ZIP\r\n' >"$run/HUB.DLR"
  # The run is killed; the subshell reaps it, so the kill is not reported.
  (cd "$run" && XBASE_FAULT=stop:$n "$build/2klen" DAILY HUB >/dev/null 2>&1 || true) 2>/dev/null
  [[ -f "$run/commit.jnl" ]] && cp "$run/commit.jnl" "$work/corpus/fuzz_journal/stop-$n.jnl"
done
if [[ -z "$(ls -A "$work/corpus/fuzz_journal")" ]]; then
  printf 'XBJRNL02ROLL' >"$work/corpus/fuzz_journal/header-only.jnl"
fi

# 3. Fuzz.
for target in "${targets[@]}"; do
  echo "== fuzzing $target for ${seconds}s"
  artifacts="$work/artifacts/$target"
  mkdir -p "$artifacts"
  status=0
  "$build/tests/fuzz/$target" "$work/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 \
    >"$work/fuzz-$target.log" 2>&1 || status=$?
  mapfile -t found < <(find "$artifacts" -type f | sort)
  if [[ $status -ne 0 || ${#found[@]} -gt 0 ]]; then
    echo "FAIL: $target found a fault (exit $status):" >&2
    grep -E -A 30 '^==[0-9]+==|runtime error|ERROR: libFuzzer|ALARM|deadly signal' \
      "$work/fuzz-$target.log" | head -n 60 >&2 || tail -n 40 "$work/fuzz-$target.log" >&2
    if [[ ${#found[@]} -gt 0 ]]; then
      mkdir -p "$regressions/$target"
      cp "${found[@]}" "$regressions/$target/"
      echo "saved to $regressions/$target/: ${found[*]##*/}" >&2
    fi
    failed=1
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$work/fuzz-$target.log" || true
  fi
done

exit "$failed"
