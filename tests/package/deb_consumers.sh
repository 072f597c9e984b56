#!/usr/bin/env bash
# The library as a Debian user gets it: installs libsafesync-dev with dpkg into a fresh root
# (dpkg --root, so the machine's own /usr and package database are left alone), checks that the
# machine has what the package depends on, and builds tests/consumer against it twice, with
# find_package(SafeSync) and with `pkg-config --cflags --libs safesync`, and tests/watch_consumer
# (the freeze watch) the same two ways, with safesync-watch.pc, then runs all four. Given the
# programs' package too (deadlock-demo, which holds the viewer safesync-explain), it installs that
# into the same root and builds examples/chain_freeze against it, and runs it under Xvfb with the
# root's /usr/bin first on PATH: it freezes, explains itself, opens the installed viewer, and
# "End the frozen program" there ends both (chain_freeze_under_xvfb.py).
#   deb_consumers.sh <libsafesync-dev .deb> <scratch folder, made here> [c++ compiler
#                    [<deadlock-demo .deb>]]
# Exit 0 when every consumer built and passed; otherwise 1 with the step that failed.
set -euo pipefail
deb=$1
scratch=$(realpath -m -- "$2")  # absolute: CMake takes a relative prefix from elsewhere
cxx=${3:-c++}
programs_deb=${4:-}
source_dir=$(cd "$(dirname "$0")/../consumer" && pwd)
watch_dir=$(cd "$(dirname "$0")/../watch_consumer" && pwd)
examples_dir=$(cd "$(dirname "$0")/../../examples" && pwd)
chain_driver=$(cd "$(dirname "$0")" && pwd)/chain_freeze_under_xvfb.py

[[ -f $deb ]] || { echo "deb_consumers: no package at $deb" >&2; exit 1; }
[[ -z $programs_deb || -f $programs_deb ]] ||
  { echo "deb_consumers: no package at $programs_deb" >&2; exit 1; }
[[ ! -e $scratch ]] || { echo "deb_consumers: $scratch exists; give a folder this script may make" >&2; exit 1; }
mkdir -p "$scratch"
root=$scratch/root

fail() { echo "deb_consumers: $*" >&2; exit 1; }

# The scratch root holds no other package, so dpkg is told not to stop at the dependencies there;
# they are checked against this machine below, where the consumers are built.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# install_deb DEB NAME: into the scratch root, listed there as installed, and every group of
# alternatives it depends on has one installed on this machine.
install_deb() {
  local package=$1 name=$2 depends group alternative met
  local -a groups alternatives
  dpkg --root="$root" --force-not-root --force-depends --log=/dev/null -i "$package" \
    >>"$scratch/dpkg.log" 2>&1 || fail "dpkg could not install $package (see $scratch/dpkg.log)"
  dpkg --root="$root" --status "$name" 2>/dev/null | grep -qx 'Status: install ok installed' ||
    fail "dpkg does not list $name as installed (see $scratch/dpkg.log)"
  depends=$(dpkg-deb --field "$package" Depends)
  IFS=',' read -ra groups <<<"$depends"
  for group in "${groups[@]}"; do
    met=0
    IFS='|' read -ra alternatives <<<"$group"
    for alternative in "${alternatives[@]}"; do
      alternative=$(awk '{print $1}' <<<"$alternative")
      if dpkg-query --show --showformat='${db:Status-Status}' "$alternative" 2>/dev/null |
        grep -qx installed; then
        met=1
      fi
    done
    ((met)) || fail "nothing on this machine gives what $name depends on: $group"
  done
}
install_deb "$deb" libsafesync-dev

# find_package: the CMake package under the scratch root's /usr.
cmake -S "$source_dir" -B "$scratch/cmake" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root/usr" >"$scratch/cmake.log" 2>&1 ||
  fail "configuring the find_package consumer failed (see $scratch/cmake.log)"
cmake --build "$scratch/cmake" >>"$scratch/cmake.log" 2>&1 ||
  fail "building the find_package consumer failed (see $scratch/cmake.log)"
timeout 120 "$scratch/cmake/consumer" >"$scratch/cmake-run.log" 2>&1 ||
  fail "the find_package consumer failed (see $scratch/cmake-run.log)"

# pkg-config: safesync.pc finds its prefix from where it lies. Only the installed package's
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

[[ -n $programs_deb ]] || exit 0
# The example that freezes on purpose, with both packages as a user has them.
install_deb "$programs_deb" deadlock-demo
viewer=$root/usr/bin/safesync-explain
[[ -x $viewer ]] || fail "the programs' package holds no $viewer"
# -Werror: a warning fails the suite (the example itself leaves that to whoever builds it).
cmake -S "$examples_dir" -B "$scratch/example" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_CXX_FLAGS=-Werror >"$scratch/example.log" 2>&1 ||
  fail "configuring examples/ failed (see $scratch/example.log)"
cmake --build "$scratch/example" --target chain_freeze >>"$scratch/example.log" 2>&1 ||
  fail "building chain_freeze failed (see $scratch/example.log)"
timeout -k 10 240 python3 -B "$chain_driver" "$scratch/example/chain_freeze" \
  "$scratch/example/chain-trace.json" "$viewer" >"$scratch/example-run.log" 2>&1 ||
  fail "chain_freeze did not freeze, explain itself and end from its viewer (see" \
    "$scratch/example-run.log)"
echo "deadlock-demo: chain_freeze, built on both packages, froze, opened the installed viewer," \
  "and its \"End the frozen program\" ended both"
