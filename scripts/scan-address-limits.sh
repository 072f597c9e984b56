#!/bin/bash
# Runs the lab and the window under a range of address-space limits (prlimit --as), with and
# without --trace, and tells how each run ended. Every run must end either normally or with one
# line on standard error and exit 1:
#   lab           deadlock-lab --kind safe [--pairs P]               exit 0, or one line and 1
#   lab-trace     the same with --trace FILE                         the same
#   window        deadlock-demo on a private Xvfb, its safe button   its window shows and still
#                 clicked once the window shows                      runs after the click, or it
#                                                                    ends with one line and 1
#   window-trace  the same with --trace FILE (and so --explain)      the same
# Anything else fails the scan: a crash (a signal), a hang (no end and no window by the
# deadline: killed), other exit codes, or more than one line.
#
# The limits go from the smallest the loader accepts for the program (found first, by halving;
# below it the dynamic loader itself refuses, exit 127) upwards in STEP KB to TO MB. --sample N
# runs N limits of that range, evenly spread from a start that --seed picks.
#
#   scripts/scan-address-limits.sh [--lab PATH] [--demo PATH] [--targets LIST] [--from MB]
#       [--to MB] [--step KB] [--sample N] [--seed S] [--repeats R] [--pairs P] [--deadline S]
#   defaults: build/debug/lab/deadlock-lab, build/debug/src/demo/deadlock-demo,
#             lab,lab-trace,window,window-trace, the loader's smallest, 400, 1024, all, 1, 1, 10,
#             30
# Exit status: 0 every run ended as it must; 1 some did not (listed with FAIL); 2 bad usage;
# 77 a window target was asked for and Xvfb or xdotool is missing.
set -u
LAB=build/debug/lab/deadlock-lab
DEMO=build/debug/src/demo/deadlock-demo
TARGETS=lab,lab-trace,window,window-trace
FROM=
TO=400
STEP_KB=1024
SAMPLE=0
SEED=1
REPS=1
PAIRS=10
DEADLINE=30
usage() {
  sed -n '2,/^set -u/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --lab) LAB=$2 ;;
    --demo) DEMO=$2 ;;
    --targets) TARGETS=$2 ;;
    --from) FROM=$2 ;;
    --to) TO=$2 ;;
    --step) STEP_KB=$2 ;;
    --sample) SAMPLE=$2 ;;
    --seed) SEED=$2 ;;
    --repeats) REPS=$2 ;;
    --pairs) PAIRS=$2 ;;
    --deadline) DEADLINE=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for N in "$TO" "$STEP_KB" "$SAMPLE" "$SEED" "$REPS" "$PAIRS" "$DEADLINE" ${FROM:+"$FROM"}; do
  [[ "$N" =~ ^[0-9]+$ ]] || usage
done
[ "$STEP_KB" -gt 0 ] || usage

WORK=$(mktemp -d)
XVFB_PID=
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$WORK/runtime"  # Qt wants one; without it, it warns
export XDG_RUNTIME_DIR=$WORK/runtime

# --- the display, for the window targets ------------------------------------------------------
start_display() {
  if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
    echo "SKIPPED: the window targets need Xvfb and xdotool"
    exit 77
  fi
  mkfifo "$WORK/display"
  Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  XVFB_PID=$!
  local N=
  read -r -t 10 N <"$WORK/display" || { echo "Xvfb did not start: $(cat "$WORK/xvfb.log")"; exit 1; }
  export DISPLAY=:$N
  unset WAYLAND_DISPLAY
  export QT_QPA_PLATFORM=xcb
}

# --- one run ------------------------------------------------------------------------------------

# Says how the run that left "$WORK/err" ended with status $1: "ok ..." or "FAIL ...".
judge_exit() {
  local RC=$1 PROG=$2 LINES
  LINES=$(wc -l <"$WORK/err")
  if [ "$RC" -eq 0 ] && [ "$LINES" -eq 0 ]; then
    echo "ok ended"
  elif [ "$RC" -eq 1 ] && [ "$LINES" -eq 1 ] && grep -q "^$PROG: " "$WORK/err"; then
    echo "ok one line"
  elif [ "$RC" -eq 127 ] && grep -q "error while loading shared libraries" "$WORK/err"; then
    echo "FAIL below what the loader accepts"
  elif [ "$RC" -eq 137 ]; then
    echo "FAIL hang (killed at the deadline)"
  elif [ "$RC" -gt 128 ]; then
    echo "FAIL crash (signal $((RC - 128)))"
  else
    echo "FAIL exit $RC with $LINES line(s)"
  fi
}

run_lab() {  # KB TRACE
  local ARGS=(--kind safe --pairs "$PAIRS")
  [ "$2" = trace ] && ARGS+=(--trace "$WORK/trace.json")
  timeout -s KILL "$DEADLINE" prlimit --as=$(($1 * 1024)) "$LAB" "${ARGS[@]}" \
    >"$WORK/out" 2>"$WORK/err"
  judge_exit $? deadlock-lab
}

# The window: it must end (one line, exit 1) or show itself and take a click on its safe button.
run_window() {  # KB TRACE
  local ARGS=() PID WIN= UNTIL RC
  [ "$2" = trace ] && ARGS+=(--trace "$WORK/trace.json")
  prlimit --as=$(($1 * 1024)) "$DEMO" "${ARGS[@]}" >"$WORK/out" 2>"$WORK/err" &
  PID=$!
  UNTIL=$((SECONDS + DEADLINE))
  while kill -0 "$PID" 2>/dev/null && [ -z "$WIN" ] && [ "$SECONDS" -lt "$UNTIL" ]; do
    WIN=$(xdotool search --onlyvisible --pid "$PID" --name '^Deadlock Demo$' 2>/dev/null | head -1)
    [ -z "$WIN" ] && sleep 0.1
  done
  if [ -n "$WIN" ]; then
    # The safe button's centre, in the window's own coordinates (the stored layout).
    xdotool mousemove --window "$WIN" 120 115 click 1 2>/dev/null
    UNTIL=$((SECONDS + 1))
    while kill -0 "$PID" 2>/dev/null && [ "$SECONDS" -lt "$UNTIL" ]; do sleep 0.1; done
  fi
  if kill -0 "$PID" 2>/dev/null; then
    kill -KILL "$PID"
    wait "$PID" 2>/dev/null
    if [ -z "$WIN" ]; then
      echo "FAIL hang (no window and no end by the deadline)"
    elif [ -s "$WORK/err" ] && ! grep -q "^deadlock-demo: " "$WORK/err"; then
      echo "FAIL ran, but wrote: $(head -1 "$WORK/err" | cut -c1-60)"
    else
      echo "ok ran"  # its window showed and it lived on after the click (an error line is fine)
    fi
    return
  fi
  wait "$PID"
  RC=$?
  judge_exit "$RC" deadlock-demo
}

# The smallest limit in MB under which the loader starts PROGRAM (it then prints its help).
loader_minimum() {
  local PROGRAM=$1 LO=1 HI=4096 MID
  while [ $((HI - LO)) -gt 1 ]; do
    MID=$(((LO + HI) / 2))
    prlimit --as=$((MID << 20)) "$PROGRAM" --help >/dev/null 2>"$WORK/err"
    if [ $? -eq 127 ] && grep -q "error while loading shared libraries" "$WORK/err"; then
      LO=$MID
    else
      HI=$MID
    fi
  done
  echo "$HI"
}

# --- the scan -----------------------------------------------------------------------------------
RUNS=0
FAILS=0
declare -A SEEN
IFS=, read -r -a WANTED <<<"$TARGETS"
for T in "${WANTED[@]}"; do
  case "$T" in
    lab | lab-trace) PROGRAM=$LAB ;;
    window | window-trace)
      PROGRAM=$DEMO
      [ -z "${DISPLAY_STARTED:-}" ] && start_display && DISPLAY_STARTED=1
      ;;
    *) usage ;;
  esac
  START=${FROM:-$(loader_minimum "$PROGRAM")}
  FIRST_KB=$((START * 1024))
  LAST_KB=$((TO * 1024))
  COUNT=$(((LAST_KB - FIRST_KB) / STEP_KB + 1))
  [ "$COUNT" -ge 1 ] || { echo "$T: nothing to scan from $START MB to $TO MB"; continue; }
  if [ "$SAMPLE" -gt 0 ] && [ "$SAMPLE" -lt "$COUNT" ]; then
    STRIDE=$((COUNT / SAMPLE))
    OFFSET=$((SEED % STRIDE))
    INDICES=$(seq "$OFFSET" "$STRIDE" $((COUNT - 1)) | head -n "$SAMPLE")
  else
    INDICES=$(seq 0 $((COUNT - 1)))
  fi
  echo "$T: from $START MB (the loader's smallest${FROM:+: given}) to $TO MB in $STEP_KB KB" \
    "steps, $(wc -w <<<"$INDICES") limit(s), $REPS run(s) each"
  for I in $INDICES; do
    KB=$((FIRST_KB + I * STEP_KB))
    for _ in $(seq 1 "$REPS"); do
      BEGAN=$(date +%s%N)
      case "$T" in
        lab) SAID=$(run_lab "$KB" plain) ;;
        lab-trace) SAID=$(run_lab "$KB" trace) ;;
        window) SAID=$(run_window "$KB" plain) ;;
        window-trace) SAID=$(run_window "$KB" trace) ;;
      esac
      MS=$((($(date +%s%N) - BEGAN) / 1000000))
      RUNS=$((RUNS + 1))
      KIND=${SAID#ok }
      KIND=${KIND#FAIL }
      KIND=${KIND%% (*}
      SEEN["$T: ${SAID%% *} $KIND"]=$((${SEEN["$T: ${SAID%% *} $KIND"]:-0} + 1))
      [[ "$SAID" == FAIL* ]] && FAILS=$((FAILS + 1))
      printf "%-12s %8s MB  %-44s %6d ms | %s\n" "$T" "$(awk "BEGIN { print $KB / 1024 }")" \
        "$SAID" "$MS" "$(head -1 "$WORK/err" | cut -c1-80)"
    done
  done
done
echo "--- $RUNS run(s), $FAILS failed"
for K in "${!SEEN[@]}"; do echo "$K: ${SEEN[$K]}"; done | sort
[ "$FAILS" -eq 0 ]
