#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite three times over:
#   debug   every test, warnings as errors;
#   tsan    the thread tests under ThreadSanitizer;
#   asan    every test under AddressSanitizer and UndefinedBehaviorSanitizer.
# Each run prints ctest's own summary; the script fails if any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
status=0
for preset in debug tsan asan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
