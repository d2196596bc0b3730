#!/usr/bin/env bash
# Benchmarks of 2klen as a whole process.
#
#   bash bench/run-bench.sh BUILD_DIR [REPEATS]
#
# For N = 1,000, 100,000 and 1,000,000 records it generates one agenda pair
# with the index built in bulk, and one more of 1,000,000 records with the
# index built by single inserts (bench/make_pair, cached in
# BUILD_DIR/bench-cache), prints what agendadb check finds in it, then runs
#   list1, list50, list200: 2klen BENCH50 LST with a list of 1, 50, 200 lines
#                           (BENCH50 holds 50 pending items, codes stay <= 255)
#   purge200:               2klen BENCH PRG with a 200-line list, purging the
#                           1,000 finished items of agenda BENCH
# each REPEATS times (default 9) on a fresh, synced copy of the pair. Wall time
# and CPU time (user + sys, from wait4) are medians over the runs; resident
# peak and the I/O counters (XBASE_STATS, see xbase/fileio.cpp) are those of
# the run of median wall time.
#
# The floor of a case is a plain copy of the bytes the run had to write: the
# table bytes that changed and its new tail, each index page that changed or
# is new, and a journal holding the original bytes of what was overwritten
# (bench/write_floor measure compares the pair before and after). Those bytes
# are written to three new files, one write and one fsync each, and timed the
# same way.
set -euo pipefail
build=$(cd "${1:?usage: run-bench.sh BUILD_DIR [REPEATS]}" && pwd)
repeats=${2:-9}
cache="$build/bench-cache"
work="$build/bench-work"
launch="$build/bench/launch"
mkdir -p "$cache"
rm -rf "$work"
mkdir -p "$work"

# Prints the value of key $2 in the key=value file $1.
value() { sed -n "s/^$2=//p" "$1" | tail -1; }

write_list() {  # DIR NAME LINES
  local i
  for ((i = 1; i <= $3; i++)); do printf 'FILE%04d.ZIP\r\n' "$i"; done > "$1/$2.DLR"
}

# Runs "$@" through the launcher in $run_dir after a fresh copy of pair $pair;
# leaves the launcher's figures in $work/measure.N and the stats in $work/stats.N.
run_case() {  # PAIR_DIR LINES AGENDA BBS INDEX
  local pair=$1 lines=$2 agenda=$3 bbs=$4 n=$5 run_dir="$work/run"
  rm -rf "$run_dir"
  cp -r "$pair" "$run_dir"
  write_list "$run_dir" "$bbs" "$lines"
  sync "$run_dir"/* "$run_dir"
  rm -f "$work/stats.$n"
  (cd "$run_dir" && XBASE_STATS="$work/stats.$n" "$launch" "$build/2klen" "$agenda" "$bbs" \
     >/dev/null 2>"$work/measure.$n")
  [[ $(value "$work/measure.$n" status) == 0 ]] || { echo "2klen failed: $agenda $bbs" >&2; exit 1; }
}

# The index (1-based) of the run with the median wall time among $repeats.
median_run() {  # PREFIX
  local i
  for ((i = 1; i <= repeats; i++)); do echo "$(value "$work/$1.$i" wall_us) $i"; done |
    sort -n | sed -n "$(((repeats + 1) / 2))p" | cut -d' ' -f2
}

# The median CPU time (user + sys, microseconds) among $repeats runs.
median_cpu() {  # PREFIX
  local i
  for ((i = 1; i <= repeats; i++)); do
    echo $(($(value "$work/$1.$i" user_us) + $(value "$work/$1.$i" sys_us)))
  done | sort -n | sed -n "$(((repeats + 1) / 2))p"
}

row() { printf '%-9s %-7s %8s %4s %8s %7s %10s %10s %5s %5s %5s %7s\n' "$@"; }
ms() { printf '%.2f' "$(echo "$1 / 1000" | bc -l)"; }

row case index N list wall_ms cpu_ms bytes_read bytes_wrtn pg_rd pg_wr syncs rss_KiB
for pair_spec in "1000 bulk" "100000 bulk" "1000000 bulk" "1000000 inserts"; do
  read -r n mode <<<"$pair_spec"
  pair="$cache/pair-$n-$mode"
  if [[ ! -f "$pair/agendas.NTX" ]]; then
    rm -rf "$pair"
    mkdir -p "$pair"
    "$build/bench/make_pair" "$pair" "$n" "--$mode" >/dev/null
  fi
  (cd "$pair" && "$build/agendadb" check | sed "s/^/# $n $mode: /")
  for case_line in "list1 1 BENCH50 LST" "list50 50 BENCH50 LST" "list200 200 BENCH50 LST" \
              "purge200 200 BENCH PRG"; do
    read -r name lines agenda bbs <<<"$case_line"
    for ((i = 1; i <= repeats; i++)); do
      run_case "$pair" "$lines" "$agenda" "$bbs" "$i"
      mv "$work/measure.$i" "$work/run.$i"
    done
    m=$(median_run run)
    s="$work/stats.$m" r="$work/run.$m"
    row "$name" "$mode" "$n" "$lines" "$(ms "$(value "$r" wall_us)")" \
      "$(ms "$(median_cpu run)")" "$(value "$s" bytes_read)" "$(value "$s" bytes_written)" \
      "$(value "$s" page_reads)" "$(value "$s" page_writes)" "$(value "$s" syncs)" \
      "$(value "$r" maxrss_kib)"
    if [[ $(value "$s" page_rereads) != 0 ]]; then
      echo "  note: $(value "$s" page_rereads) index pages read more than once" >&2
    fi

    # The floor: what the last run's pair differs by, written plainly.
    "$build/bench/write_floor" measure "$pair" "$work/run" > "$work/floor"
    tb=$(value "$work/floor" table_bytes) ib=$(value "$work/floor" index_bytes)
    jb=$(value "$work/floor" journal_bytes)
    for ((i = 1; i <= repeats; i++)); do
      rm -rf "$work/floor-dir"
      mkdir -p "$work/floor-dir"
      "$launch" "$build/bench/write_floor" write "$work/floor-dir" "$tb" "$ib" "$jb" \
        2>"$work/floorrun.$i"
    done
    m=$(median_run floorrun)
    r="$work/floorrun.$m"
    row "  floor" "$mode" "$n" "$lines" "$(ms "$(value "$r" wall_us)")" \
      "$(ms "$(median_cpu floorrun)")" 0 "$((tb + ib + jb))" 0 "$(value "$work/floor" floor_pages)" \
      3 "$(value "$r" maxrss_kib)"
  done
done
rm -rf "$work"
