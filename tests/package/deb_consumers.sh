#!/usr/bin/env bash
# The library as a Debian user gets it: unpacks libsafesync-dev into a fresh folder (dpkg-deb -x,
# so the machine's own /usr is left alone) and builds tests/consumer against it twice, with
# find_package(SafeSync) and with `pkg-config --cflags --libs safesync`, then runs both.
#   deb_consumers.sh <libsafesync-dev .deb> <scratch folder, made here> [c++ compiler]
# Exit 0 when both consumers built and passed; otherwise 1 with the step that failed.
set -euo pipefail
deb=$1
scratch=$(realpath -m -- "$2")  # absolute: CMake takes a relative prefix from elsewhere
cxx=${3:-c++}
source_dir=$(cd "$(dirname "$0")/../consumer" && pwd)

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
echo "libsafesync-dev: the find_package and the pkg-config consumer built and passed"
