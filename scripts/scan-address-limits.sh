#!/bin/bash
# Runs deadlock-lab (5000 safe pairs) under a range of address-space limits and prints, per run,
# how it ended: exit code, time in ms, pairs started/ended, and its first line on standard error.
# Every run must end with exit 0 or 1 and one line; 137 means it hung (killed at the deadline),
# 139 that it crashed.
#   scripts/scan-address-limits.sh [LAB] [REPEATS]   (LAB: build/debug/lab/deadlock-lab)
set -u
LAB=${1:-build/debug/lab/deadlock-lab}
REPS=${2:-2}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
for MB in 200 $(seq 300 32 1024); do
  for _ in $(seq 1 "$REPS"); do
    START=$(date +%s%N)
    timeout -s KILL 40 prlimit --as=$((MB * 1024 * 1024)) "$LAB" --kind safe --pairs 5000 --json \
      >"$OUT/out" 2>"$OUT/err"
    RC=$?
    MS=$(( ($(date +%s%N) - START) / 1000000 ))
    PAIRS=$(python3 -c 'import json,sys
try:
  j = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
  print("started=%s ended=%s" % (j["pairs_started"], j["pairs_ended"]))
except Exception:
  print("no report")' "$OUT/out")
    printf "%5d MB  rc=%-3s %6d ms  %-26s | %s\n" "$MB" "$RC" "$MS" "$PAIRS" \
      "$(head -1 "$OUT/err" | cut -c1-90)"
  done
done
