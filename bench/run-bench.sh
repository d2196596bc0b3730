#!/usr/bin/env bash
# Benchmarks of 2klen as a whole process.
#
#   bash bench/run-bench.sh BUILD_DIR [REPEATS [BIG_REPEATS]]
#
# Pairs (bench/make_pair, cached in BUILD_DIR/bench-cache by N and options):
# for N = 1,000, 100,000 and 1,000,000 records one agenda pair with the index
# built in bulk, and one more of 1,000,000 records with the index built by
# single inserts; three more of 1,000,000 records (bulk) that hold one extra
# agenda each. The script prints what agendadb check finds in each, then runs
#   list1, list50, list200: 2klen BENCH50 LST with a list of 1, 50, 200 lines
#                           (BENCH50 holds 50 pending items, codes stay <= 255)
#   purge200:               2klen BENCH PRG with a 200-line list, purging the
#                           1,000 finished items of agenda BENCH
# on the first four pairs, and with a 200-line list PRG on the others
#   scatter:                agenda SCATTER, 1,000 finished items spread over
#                           the table, each on a 4 KiB table page of its own
#   purge200k:              agenda BIG, 200,000 finished items lying in
#                           batches of 1..50 records as runs append them
#   scatter200k:            agenda BIGSCAT, 200,000 finished items spread one
#                           by one over the table (about one in five records)
# and, on the purge200k pair after its purge (1,000,000 records, 200,000 of
# them marked deleted):
#   pack:                   agendadb pack, whose floor is copying the two
#                           files (cp, then sync of the copies)
# each REPEATS times (default 15), the two 200,000-item purges and pack BIG_REPEATS
# times (default 5: a run of them takes far longer), on a fresh, synced copy
# of the pair in a directory that, like the one a nightly job runs in, keeps
# its files and the idle journal the last run left (one unmeasured run makes
# it first). Wall time and CPU time (user + sys, from wait4) are medians
# over the runs; the resident peak (rss_KiB) is that of the run of median
# wall time, and the I/O counters (XBASE_STATS, see xbase/io/fileio.cpp: syncs,
# and rounds = sync rounds the commit waited for one after the other) those
# of one more run before them, not timed.
#
# The floor of a case is a plain xBase program doing the same update with
# three fdatasyncs and no atomicity (bench/write_floor). write_floor measure
# compares the pair before and after the untimed run and plans the writes: each
# 4 KiB page of the table that holds a changed byte (one pwrite per maximal
# run of such pages), its new tail, each index page that changed or is new,
# and a journal of the original bytes of what changed, a new file. Each floor
# run starts, like each run, from a fresh copy of the pair as it was before,
# synced outside the timing; write_floor write then writes those pages in
# place into it, creates the journal, fdatasyncs the table, the index and
# the journal in turn, and deletes the list (the run's, written into the
# copy beforehand), as the run does. So the floor writes the same pages as
# the run, which matters when the changed bytes lie far apart. It reads the
# new bytes from its plan (bytes_read), as a plain program reads the pages it
# changes. Runs and floor runs alternate. Each case row shows wall/floor and
# cpu/floor, its median wall and CPU time over those of its floor row.
#
# BENCH_CASES, when set, names the cases to run (e.g. BENCH_CASES=pack).
set -euo pipefail
build=$(cd "${1:?usage: run-bench.sh BUILD_DIR [REPEATS [BIG_REPEATS]]}" && pwd)
repeats=${2:-15}
big_repeats=${3:-5}
cache="$build/bench-cache"
work="$build/bench-work"
launch="$build/bench/launch"
mkdir -p "$cache"
rm -rf "$work"
mkdir -p "$work"

# Each pair: N, index mode and make_pair options, then the cases run on it.
pairs=(
  "1000 bulk|list1 list50 list200 purge200"
  "100000 bulk|list1 list50 list200 purge200"
  "1000000 bulk|list1 list50 list200 purge200"
  "1000000 inserts|list1 list50 list200 purge200"
  "1000000 bulk --scatter SCATTER:1000|scatter"
  "1000000 bulk --together BIG:200000|purge200k"
  "1000000 bulk --scatter BIGSCAT:200000|scatter200k"
)
# Each case: list lines, agenda, BBS name, runs.
declare -A cases=(
  [list1]="1 BENCH50 LST $repeats"
  [list50]="50 BENCH50 LST $repeats"
  [list200]="200 BENCH50 LST $repeats"
  [purge200]="200 BENCH PRG $repeats"
  [scatter]="200 SCATTER PRG $repeats"
  [purge200k]="200 BIG PRG $big_repeats"
  [scatter200k]="200 BIGSCAT PRG $big_repeats"
)

# Prints the value of key $2 in the key=value file $1.
value() { sed -n "s/^$2=//p" "$1" | tail -1; }

write_list() {  # DIR NAME LINES
  local i
  for ((i = 1; i <= $3; i++)); do printf 'FILE%04d.ZIP\r\n' "$i"; done > "$1/$2.DLR"
}

# A fresh copy of pair $1 in $2, synced to disk.
fresh_copy() {  # PAIR_DIR DIR
  rm -rf "$2"
  cp -r "$1" "$2"
  sync "$2"/* "$2"
}

# Puts the pair back in DIR over the files there, which keep their inodes,
# as they do in the directory of a nightly job; the idle journal the last
# run kept stays. Synced to disk.
reset_copy() {  # PAIR_DIR DIR
  mkdir -p "$2"
  cp "$1/agen40.DBF" "$1/agendas.NTX" "$2/"
  sync "$2"/* "$2"
}

# Runs 2klen through the launcher in $work/run after putting the pair back
# there; leaves the launcher's figures in $work/run.N. Run 0 is not timed:
# it leaves the I/O counters in $work/stats (writing them costs the process
# a file of its own at its exit) and the pair the floor is planned from.
run_case() {  # PAIR_DIR LINES AGENDA BBS N
  local pair=$1 lines=$2 agenda=$3 bbs=$4 n=$5 run_dir="$work/run"
  reset_copy "$pair" "$run_dir"
  if [[ ! -f "$run_dir/commit.jnl" ]]; then  # the directory's first run makes its journal
    write_list "$run_dir" WARMUP 1
    (cd "$run_dir" && "$build/2klen" WARMUP WARMUP >/dev/null)
    reset_copy "$pair" "$run_dir"
  fi
  write_list "$run_dir" "$bbs" "$lines"
  sync "$run_dir/$bbs.DLR" "$run_dir"
  if ((n == 0)); then rm -f "$work/stats"; fi
  (cd "$run_dir" && if ((n == 0)); then export XBASE_STATS="$work/stats"; fi &&
     "$launch" "$build/2klen" "$agenda" "$bbs" >/dev/null 2>"$work/run.$n")
  [[ $(value "$work/run.$n" status) == 0 ]] || { echo "2klen failed: $agenda $bbs" >&2; exit 1; }
}

# Writes the floor of the last run in a fresh copy of the pair, with the
# run's list, which it deletes as the run does; leaves the launcher's
# figures in $work/floorrun.N.
run_floor() {  # PAIR_DIR LINES BBS N
  fresh_copy "$1" "$work/floor-dir"
  write_list "$work/floor-dir" "$3" "$2"
  sync "$work/floor-dir/$3.DLR" "$work/floor-dir"
  "$launch" "$build/bench/write_floor" write "$work/plan" "$work/floor-dir" "$3.DLR" \
    2>"$work/floorrun.$4"
  [[ $(value "$work/floorrun.$4" status) == 0 ]] || { echo "write_floor failed" >&2; exit 1; }
}

# The index (1-based) of the run with the median wall time among $3 runs.
median_run() {  # PREFIX RUNS
  local i
  for ((i = 1; i <= $2; i++)); do echo "$(value "$work/$1.$i" wall_us) $i"; done |
    sort -n | sed -n "$((($2 + 1) / 2))p" | cut -d' ' -f2
}

# The median CPU time (user + sys, microseconds) among $2 runs.
median_cpu() {  # PREFIX RUNS
  local i
  for ((i = 1; i <= $2; i++)); do
    echo $(($(value "$work/$1.$i" user_us) + $(value "$work/$1.$i" sys_us)))
  done | sort -n | sed -n "$((($2 + 1) / 2))p"
}

row() {
  printf '%-11s %-7s %7s %4s %8s %8s %7s %7s %10s %10s %5s %5s %5s %6s %7s\n' "$@"
}
ms() { printf '%.2f' "$(echo "$1 / 1000" | bc -l)"; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

row case index N list wall_ms cpu_ms wall/fl cpu/fl bytes_read bytes_wrtn pg_rd pg_wr \
  syncs rounds rss_KiB
for pair_line in "${pairs[@]}"; do
  read -r n mode options <<<"${pair_line%%|*}"
  pair="$cache/pair-$n-$mode"
  if [[ -n $options ]]; then pair="$pair-$(echo "$options" | sed 's/--//g; s/[ :]/-/g')"; fi
  if [[ ! -f "$pair/agendas.NTX" ]]; then
    rm -rf "$pair"
    mkdir -p "$pair"
    # shellcheck disable=SC2086  # the options are words
    "$build/bench/make_pair" "$pair" "$n" "--$mode" $options >/dev/null
  fi
  selected=""
  for name in ${pair_line#*|}; do
    if [[ -z ${BENCH_CASES:-} || " $BENCH_CASES " == *" $name "* ]]; then selected+=" $name"; fi
  done
  [[ -n $selected ]] || continue
  (cd "$pair" && "$build/agendadb" check | sed "s/^/# $n $mode${options:+ $options}: /")
  for name in $selected; do
    read -r lines agenda bbs runs <<<"${cases[$name]}"
    # An untimed run gives the floor its plan (what the pair differs by,
    # written plainly) and the I/O counters; then the run and the floor take
    # turns, so that a machine that slows down or speeds up meanwhile weighs
    # on both alike.
    run_case "$pair" "$lines" "$agenda" "$bbs" 0
    "$build/bench/write_floor" measure "$pair" "$work/run" "$work/plan" > "$work/floor"
    for ((i = 1; i <= runs; i++)); do
      run_case "$pair" "$lines" "$agenda" "$bbs" "$i"
      run_floor "$pair" "$lines" "$bbs" "$i"
    done
    m=$(median_run run "$runs")
    s="$work/stats" r="$work/run.$m"
    wall=$(value "$r" wall_us) cpu=$(median_cpu run "$runs")
    if [[ $(value "$s" page_rereads) != 0 ]]; then
      echo "  note: $name: $(value "$s" page_rereads) index pages read more than once" >&2
    fi
    fm=$(median_run floorrun "$runs")
    fr="$work/floorrun.$fm"
    floor_wall=$(value "$fr" wall_us) floor_cpu=$(median_cpu floorrun "$runs")

    row "$name" "$mode" "$n" "$lines" "$(ms "$wall")" "$(ms "$cpu")" \
      "$(ratio "$wall" "$floor_wall")" "$(ratio "$cpu" "$floor_cpu")" \
      "$(value "$s" bytes_read)" "$(value "$s" bytes_written)" \
      "$(value "$s" page_reads)" "$(value "$s" page_writes)" "$(value "$s" syncs)" \
      "$(value "$s" sync_rounds)" "$(value "$r" maxrss_kib)"
    f="$work/floor"
    row "  floor" "$mode" "$n" "$lines" "$(ms "$floor_wall")" "$(ms "$floor_cpu")" - - \
      "$(value "$f" plan_bytes)" \
      "$(($(value "$f" table_bytes) + $(value "$f" index_bytes) + $(value "$f" journal_bytes)))" \
      0 "$(value "$f" index_pages)" 3 3 "$(value "$fr" maxrss_kib)"
  done
done

# pack: the purge200k pair after its purge, 200,000 of its records marked
# deleted. Each run packs a fresh, synced copy in a directory that keeps its
# idle journal; the floor copies the two files and syncs the copies.
if [[ -z ${BENCH_CASES:-} || " $BENCH_CASES " == *" pack "* ]]; then
  big="$cache/pair-1000000-bulk-together-BIG-200000"
  pair="$cache/pair-1000000-packable"
  if [[ ! -f "$pair/agendas.NTX" ]]; then
    [[ -f "$big/agendas.NTX" ]] || { mkdir -p "$big"; "$build/bench/make_pair" "$big" 1000000 \
      --bulk --together BIG:200000 >/dev/null; }
    rm -rf "$pair"
    mkdir -p "$pair"
    cp "$big/agen40.DBF" "$big/agendas.NTX" "$pair/"
    : > "$pair/PACK.DLR"
    (cd "$pair" && "$build/2klen" BIG PACK >/dev/null && rm -f commit.jnl)
  fi
  (cd "$pair" && "$build/agendadb" check | sed "s/^/# 1000000 bulk after purge200k: /")
  run_dir="$work/pack"
  pack_run() {  # N
    reset_copy "$pair" "$run_dir"
    (cd "$run_dir" && if (($1 == 0)); then export XBASE_STATS="$work/stats"; fi &&
       "$launch" "$build/agendadb" pack >/dev/null 2>"$work/run.$1")
    [[ $(value "$work/run.$1" status) == 0 ]] || { echo "agendadb pack failed" >&2; exit 1; }
  }
  floor_run() {  # N
    rm -rf "$work/floor-dir"
    mkdir -p "$work/floor-dir"
    sync "$work/floor-dir"
    "$launch" sh -c 'cp "$1/agen40.DBF" "$1/agendas.NTX" "$2/" &&
      sync "$2/agen40.DBF" "$2/agendas.NTX" "$2"' floor "$pair" "$work/floor-dir" \
      2>"$work/floorrun.$1"
  }
  pack_run 0
  for ((i = 1; i <= big_repeats; i++)); do
    pack_run "$i"
    floor_run "$i"
  done
  m=$(median_run run "$big_repeats") fm=$(median_run floorrun "$big_repeats")
  s="$work/stats" r="$work/run.$m" fr="$work/floorrun.$fm"
  wall=$(value "$r" wall_us) cpu=$(median_cpu run "$big_repeats")
  floor_wall=$(value "$fr" wall_us) floor_cpu=$(median_cpu floorrun "$big_repeats")
  n=$(od -An -t u4 -j 4 -N 4 "$pair/agen40.DBF" | tr -d " ")
  copied=$(($(stat -c %s "$pair/agen40.DBF") + $(stat -c %s "$pair/agendas.NTX")))
  row pack bulk "$n" 0 "$(ms "$wall")" "$(ms "$cpu")" \
    "$(ratio "$wall" "$floor_wall")" "$(ratio "$cpu" "$floor_cpu")" \
    "$(value "$s" bytes_read)" "$(value "$s" bytes_written)" \
    "$(value "$s" page_reads)" "$(value "$s" page_writes)" "$(value "$s" syncs)" \
    "$(value "$s" sync_rounds)" "$(value "$r" maxrss_kib)"
  row "  floor" bulk "$n" 0 "$(ms "$floor_wall")" "$(ms "$floor_cpu")" - - \
    "$copied" "$copied" 0 0 3 1 "$(value "$fr" maxrss_kib)"
fi
rm -rf "$work"
