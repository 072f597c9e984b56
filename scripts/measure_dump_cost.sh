#!/usr/bin/env bash
# What the dump on demand (SIGQUIT) costs a program that is never asked: the window's CPU time
# while idle, and the lab's cost per click, for two builds (one without the dump, one with it).
#
#   scripts/measure_dump_cost.sh BUILD_WITHOUT BUILD_WITH [CORES]
#
# BUILD_*: build directories holding src/demo/deadlock-demo and lab/deadlock-lab. CORES: the
# cores to pin to (default 12-13). Three processes of each for the idle window, five alternating runs of each for the clicks; prints
# min/median/max.
set -euo pipefail
without=$1 with=$2 cores=${3:-12-13}
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
sleep 1

ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

summary() { sort -n | awk '{v[NR]=$1} END {printf "min %s median %s max %s\n", v[1], v[int((NR+1)/2)], v[NR]}'; }

idle_cpu() {  # CPU ms used by an idle window in 10 s
  local build=$1
  for _ in 1 2 3; do
    DISPLAY=$display QT_QPA_PLATFORM=xcb taskset -c "$cores" "$build/src/demo/deadlock-demo" &
    local pid=$!
    sleep 2
    local t0; t0=$(ticks_of "$pid")
    sleep 10
    local t1; t1=$(ticks_of "$pid")
    kill "$pid"; wait "$pid" 2>/dev/null || true
    echo $(( (t1 - t0) * 1000 / hz ))
  done | summary
}

one_run() {  # "wall_ms cpu_ms" of 1000 safe clicks of 10 pairs
  local build=$1
  local start; start=$(date +%s%N)
  local cpu
  cpu=$( { /usr/bin/time -f '%U %S' taskset -c "$cores" "$build/lab/deadlock-lab" --kind safe \
           --clicks 1000 >/dev/null; } 2>&1 | tail -1 | awk '{print ($1 + $2) * 1000}')
  local end; end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $cpu"
}

# The idle windows one build after the other; the clicks alternating between the two builds, so
# that a change in the machine's load meanwhile falls on both alike.
for side in without with; do
  echo "== idle window $side the dump (${!side}), CPU ms in 10 s: $(idle_cpu "${!side}")"
done
for _ in 1 2 3 4 5; do
  one_run "$without" >> /tmp/per_click_without.$$
  one_run "$with" >> /tmp/per_click_with.$$
done
for side in without with; do
  f=/tmp/per_click_$side.$$
  echo "== 1000 safe clicks $side the dump (${!side})"
  echo "wall ms per click: $(awk '{print $1 / 1000}' "$f" | summary)"
  echo "CPU ms per click:  $(awk '{print $2 / 1000}' "$f" | summary)"
  rm -f "$f"
done
