#!/usr/bin/env bash
# The library as a Debian user gets it: unpacks libsafesync-dev into a fresh folder (dpkg-deb -x,
# so the machine's own /usr is left alone) and builds tests/consumer against it twice, with
# find_package(SafeSync) and with `pkg-config --cflags --libs safesync`, and tests/watch_consumer
# (the freeze watch) the same two ways, with safesync-watch.pc, then runs all four.
#   deb_consumers.sh <libsafesync-dev .deb> <scratch folder, made here> [c++ compiler]
# Exit 0 when every consumer built and passed; otherwise 1 with the step that failed.
set -euo pipefail
deb=$1
scratch=$2
cxx=${3:-c++}
source_dir=$(cd "$(dirname "$0")/../consumer" && pwd)
watch_dir=$(cd "$(dirname "$0")/../watch_consumer" && pwd)

[[ -f $deb ]] || { echo "deb_consumers: no package at $deb" >&2; exit 1; }
[[ ! -e $scratch ]] || { echo "deb_consumers: $scratch exists; give a folder this script may make" >&2; exit 1; }
mkdir -p "$scratch"
root=$scratch/root
dpkg-deb -x "$deb" "$root"

fail() { echo "deb_consumers: $*" >&2; exit 1; }

# find_package: the CMake package under the unpacked /usr.
cmake -S "$source_dir" -B "$scratch/cmake" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root/usr" >"$scratch/cmake.log" 2>&1 ||
  fail "configuring the find_package consumer failed (see $scratch/cmake.log)"
cmake --build "$scratch/cmake" >>"$scratch/cmake.log" 2>&1 ||
  fail "building the find_package consumer failed (see $scratch/cmake.log)"
timeout 120 "$scratch/cmake/consumer" >"$scratch/cmake-run.log" 2>&1 ||
  fail "the find_package consumer failed (see $scratch/cmake-run.log)"

# pkg-config: safesync.pc finds its prefix from where it lies. Only the unpacked package's
# folder is searched, so a copy installed on the machine cannot stand in for it.
pc_dir=$(dirname "$(find "$root" -name safesync.pc -print -quit)")
[[ $pc_dir != . ]] || fail "the package holds no safesync.pc"
flags=$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --cflags safesync) || fail "pkg-config --cflags failed"
libs=$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --libs safesync) || fail "pkg-config --libs failed"
# shellcheck disable=SC2086 # the flags are words
"$cxx" $flags -Wall -Wextra -Werror -o "$scratch/pkgconfig-consumer" \
  "$source_dir/consumer.cpp" "$source_dir/global_names.cpp" $libs >"$scratch/pkgconfig.log" 2>&1 ||
  fail "building the pkg-config consumer failed (see $scratch/pkgconfig.log)"
timeout 120 "$scratch/pkgconfig-consumer" >"$scratch/pkgconfig-run.log" 2>&1 ||
  fail "the pkg-config consumer failed (see $scratch/pkgconfig-run.log)"
# The freeze watch, both ways: it needs nothing at link time that the package does not bring.
cmake -S "$watch_dir" -B "$scratch/watch-cmake" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root/usr" >"$scratch/watch-cmake.log" 2>&1 ||
  fail "configuring the find_package watch consumer failed (see $scratch/watch-cmake.log)"
cmake --build "$scratch/watch-cmake" >>"$scratch/watch-cmake.log" 2>&1 ||
  fail "building the find_package watch consumer failed (see $scratch/watch-cmake.log)"
timeout 150 "$scratch/watch-cmake/watch_consumer" "$scratch/watch-cmake/frozen" \
  >"$scratch/watch-cmake-run.log" 2>&1 ||
  fail "the find_package watch consumer failed (see $scratch/watch-cmake-run.log)"
flags=$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --cflags safesync-watch) ||
  fail "pkg-config --cflags safesync-watch failed"
libs=$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --libs safesync-watch) ||
  fail "pkg-config --libs safesync-watch failed"
# shellcheck disable=SC2086 # the flags are words
"$cxx" $flags -Wall -Wextra -Werror -o "$scratch/pkgconfig-watch-consumer" \
  "$watch_dir/watch_consumer.cpp" $libs >"$scratch/pkgconfig-watch.log" 2>&1 ||
  fail "building the pkg-config watch consumer failed (see $scratch/pkgconfig-watch.log)"
timeout 150 "$scratch/pkgconfig-watch-consumer" "$scratch/pkgconfig-frozen" \
  >"$scratch/pkgconfig-watch-run.log" 2>&1 ||
  fail "the pkg-config watch consumer failed (see $scratch/pkgconfig-watch-run.log)"
echo "libsafesync-dev: the find_package and the pkg-config consumers, with and without the" \
  "freeze watch, built and passed"
