#!/usr/bin/env bash
# Installs every Debian package the build, the program and the test suite need.
# Used by both README commands and by CI, so a fresh Debian 12 machine needs nothing else.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build clang libclang-rt-14-dev python3
  # the format check of the sources (tests/style)
  clang-format
  # test and benchmark libraries
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  # the window
  qt6-base-dev qt6-base-dev-tools libqt6test6 qt6-qpa-plugins qt6-wayland libgl-dev fonts-dejavu-core
  # the timeline pictures in SVG
  qt6-svg-dev
  # a display for the window tests, screenshots and tools around them (weston: a headless
  # Wayland compositor for the window on Qt's Wayland platform)
  xvfb xauth xdotool x11-utils imagemagick weston
  # formal model (SPIN; z3 for the proof over any number of pairs) and benchmark plots
  spin python3-z3 gnuplot-nox
  # the end-to-end window test (talks X11 itself, clicks through XTest) and the Debian package (cpack's shlibdeps)
  libxcb1-dev libxcb-xtest0-dev dpkg-dev file
  # the thread-names check attaches a debugger to a frozen lab
  gdb
  # counting the main thread's wake-ups in the benchmark (bench/run_bench.py)
  linux-perf
  # checking the Debian package
  lintian
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
