#!/usr/bin/env bash
# What the dump on demand (SIGQUIT) costs a program that is never asked: the window's CPU time
# while idle, and the lab's cost per click, for two builds (one without the dump, one with it).
#
#   scripts/measure_dump_cost.sh BUILD_WITHOUT BUILD_WITH [CORES]
#
# BUILD_*: build directories holding src/demo/deadlock-demo and lab/deadlock-lab. CORES: the
# cores to pin to (default 12-13). Three processes of each; prints min/median/max.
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

per_click() {  # wall ms and CPU ms per safe click of 10 pairs, 1000 clicks
  local build=$1
  for _ in 1 2 3; do
    local start; start=$(date +%s%N)
    local cpu
    cpu=$( { /usr/bin/time -f '%U %S' taskset -c "$cores" "$build/lab/deadlock-lab" --kind safe \
             --clicks 1000 >/dev/null; } 2>&1 | tail -1 | awk '{print ($1 + $2) * 1000}')
    local end; end=$(date +%s%N)
    echo "$(( (end - start) / 1000000 )) $cpu"
  done > /tmp/per_click.$$
  echo "wall ms per click: $(awk '{print $1 / 1000}' /tmp/per_click.$$ | summary)"
  echo "CPU ms per click:  $(awk '{print $2 / 1000}' /tmp/per_click.$$ | summary)"
  rm -f /tmp/per_click.$$
}

for side in without with; do
  build=${!side}
  echo "== $side the dump ($build)"
  echo "idle window, CPU ms in 10 s: $(idle_cpu "$build")"
  per_click "$build"
done
