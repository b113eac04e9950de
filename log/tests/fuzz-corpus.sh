#!/bin/sh
# Seeds the system-statistics fuzzer with this machine's own texts, each behind its selector byte.
set -eu
corpus=$2
seed() { { printf "\\$(printf '%03o' "$1")"; cat; } > "$corpus/$2"; }
seed 0 meminfo < /proc/meminfo
seed 0 status < /proc/self/status
df -m | seed 1 df
seed 2 uptime < /proc/uptime
echo 45123 | seed 3 temp
printf 'Out of memory\nKilled process\nvoice\n900\n1234 kB\n' | seed 4 oom
