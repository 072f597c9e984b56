#!/usr/bin/env bash
# Takes a screenshot of the deadlock-demo window under a private Xvfb.
# Usage: scripts/screenshot.sh [path/to/deadlock-demo] [out.png]
set -euo pipefail
exe=${1:-build/release/src/demo/deadlock-demo}
out=${2:-docs/window.png}

display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=
cleanup() { [[ -n $app ]] && kill "$app" 2>/dev/null; kill "$xvfb" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup EXIT
export DISPLAY=":$display"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

QT_QPA_PLATFORM=xcb "$exe" &
app=$!
window=$(timeout 20 xdotool search --sync --name '^Deadlock Demo$' | head -n 1)
sleep 0.5  # let the first paint land
import -window "$window" "$out"
echo "wrote $out"
