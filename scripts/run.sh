#!/usr/bin/env bash
# Installs what is needed, builds the release preset, and starts the window. With no display it
# says so and shows the lab's demonstration instead: one forced plain trial with its diagnosis,
# then a safe run of 100 clicks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target deadlock-demo deadlock-lab
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec build/release/src/demo/deadlock-demo
fi

lab=build/release/lab/deadlock-lab
cat <<'TEXT'
No display found (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot be shown.
Running the same code headless in deadlock-lab instead.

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
