#!/usr/bin/env bash
# Installs what is needed, builds the release preset, and starts the window. When the window cannot
# open a display (none is set, or the one set cannot be opened: no X server there, or only
# WAYLAND_DISPLAY set and no compositor behind it), it says so in one line, and this script then
# shows the lab's demonstration instead: one forced plain trial with its diagnosis, then a safe
# run of 100 clicks. Otherwise it ends with the window's exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target deadlock-demo deadlock-lab

# The window's standard error still goes to the terminal as it comes (an error line may be all
# that is left of a window that froze); a copy tells a display that could not be opened.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
set +e
{ build/release/src/demo/deadlock-demo 2>&1 1>&3 3>&- | tee "$errors" >&2; } 3>&1
window=${PIPESTATUS[0]}
set -e
if [[ $window -ne 1 ]] || ! grep -q '^deadlock-demo: .*to see it headless$' "$errors"; then
  exit "$window"
fi

lab=build/release/lab/deadlock-lab
cat <<'TEXT'

The window cannot be shown (above), so the same code runs headless in deadlock-lab instead.

1. One click on "TThread (Deadlocks)", with every source's request queued ahead of its target's:
TEXT
set +e
"$lab" --kind plain --order source-first
plain=$?
set -e
echo
echo "2. A hundred clicks on \"TSafeSyncThread (No Deadlock)\":"
"$lab" --kind safe --clicks 100
[[ $plain -eq 3 ]] || { echo "the plain trial should have frozen (exit 3), got $plain" >&2; exit 1; }
