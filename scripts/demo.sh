#!/usr/bin/env bash
# Sets up a demo agenda in a temporary directory and runs 2klen on it twice:
# once creating the agenda, once after an item was finished, which purges it
# and numbers the new item after the last pending one.
set -euo pipefail
bin=$(cd "${1:-build}" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
step() { printf '\n$ %s\n' "$*"; "$@"; }

step "$bin/agendadb" init
printf 'news.zip\r\nfiles.arj\r\nmail.zip\r\n' > HUB.DLR
printf '\n(HUB.DLR lists news.zip, files.arj and mail.zip)\n'
step "$bin/2klen" daily hub
step "$bin/agendadb" list

# The suite marks an item finished (DONE "Y") once it has run; here by hand,
# on record 2, the first item: header length 386, 157-byte records, DONE at 11.
printf 'Y' | dd of=agen40.DBF bs=1 seek=$((386 + 157 + 11)) conv=notrunc status=none
printf '\n(NEWS.ZIP marked finished; HUB.DLR now lists weekly.txt)\n'
printf 'weekly.txt\n' > HUB.DLR
step "$bin/2klen" daily hub
step "$bin/agendadb" list
step "$bin/agendadb" check
