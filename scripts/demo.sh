#!/usr/bin/env bash
# Sets up a demo agenda in a temporary directory and runs 2klen on it twice:
# once creating the agenda, once after an item was marked finished (agendadb
# done), which purges it and numbers the new item after the last pending one;
# agendadb preview shows that second run before it happens.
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
# item 1, NEWS.ZIP.
step "$bin/agendadb" done daily 1
printf '\n(HUB.DLR now lists weekly.txt)\n'
printf 'weekly.txt\n' > HUB.DLR
step "$bin/agendadb" preview daily hub
step "$bin/2klen" daily hub
step "$bin/agendadb" list
step "$bin/agendadb" check
# The purged record keeps its place until the table is packed.
step "$bin/agendadb" pack
step "$bin/agendadb" check
