#!/usr/bin/env bash
# Installs what is needed, builds the release preset, and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target deadlock-demo
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec build/release/src/demo/deadlock-demo
fi
echo "No display found (neither DISPLAY nor WAYLAND_DISPLAY is set): the window cannot be shown." >&2
exit 1
