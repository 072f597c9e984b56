#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite three times over:
#   debug   every test but the long model checks (label model-long), warnings as errors;
#   tsan    the thread tests under ThreadSanitizer;
#   asan    every test but the model's, under AddressSanitizer and UndefinedBehaviorSanitizer;
# then builds the release preset's Debian packages (the programs, deadlock-demo, and the library,
# libsafesync-dev), checks both with lintian, and builds and runs a consumer of the library
# against libsafesync-dev installed by dpkg into a scratch root, with find_package and with
# pkg-config; and last builds the matrix: the four build types (Debug, Release, RelWithDebInfo,
# MinSizeRel) with GCC and with clang, each configured the way a user does (no preset: a build
# type and a compiler) plus warnings as errors, built whole and smoke-tested with the lab (one
# safe click ends, one plain click freezes).
#
# It prints one line per step as it goes and, at the end, one summary line per preset (passed,
# failed, skipped and why), one for the package, one for the matrix and a total. Each step's full
# output is kept in a log under build/<preset>/ (build.log, ctest.log, package.log) or
# build/matrix/<compiler>-<type>/ (configure.log, build.log, smoke.log); a failing step says which.
#
#   JOBS=N         build and test with N jobs (default: every core, `nproc`)
#   STEPS="A B"    run only these steps, of: debug tsan asan package matrix (default: all; CI
#                  runs all), e.g. STEPS=matrix to build the matrix alone
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a positive whole number, not '$jobs'" >&2; exit 2; }
all_steps="debug tsan asan package matrix"
steps=${STEPS:-$all_steps}
for s in $steps; do
  [[ " $all_steps " == *" $s "* ]] ||
    { echo "STEPS takes some of: $all_steps; '$s' is none of them" >&2; exit 2; }
done
[[ -n ${steps// /} ]] || { echo "STEPS names no step; it takes some of: $all_steps" >&2; exit 2; }
# wanted STEP: whether STEPS has it.
wanted() { [[ " $steps " == *" $1 "* ]]; }
bash scripts/install-deps.sh

summaries=()
status=0
total_passed=0
total_failed=0

# step LOG COMMAND...: runs COMMAND with its output in LOG; on failure says where to look.
step() {
  local log=$1
  shift
  if "$@" >"$log" 2>&1; then
    return 0
  fi
  echo "  failed: $* (output in $log)"
  return 1
}

# run_preset PRESET [ctest options...]: configure, build, test; adds the preset's summary line.
run_preset() {
  local preset=$1
  shift
  local dir=build/$preset
  echo "=== $preset: configure, build ($jobs jobs), test; logs in $dir/"
  mkdir -p "$dir"
  if ! step "$dir/configure.log" cmake --preset "$preset" ||
     ! step "$dir/build.log" cmake --build --preset "$preset" -j "$jobs"; then
    summaries+=("$preset: not tested, the build failed (see $dir/build.log or $dir/configure.log)")
    status=1
    return
  fi
  local ctest_ok=1
  # --output-junit is relative to the build folder.
  ctest --preset "$preset" -j "$jobs" --output-junit ctest-junit.xml "$@" >"$dir/ctest.log" 2>&1 ||
    ctest_ok=0
  ctest --preset "$preset" --show-only=json-v1 "$@" >"$dir/ctest-tests.json" 2>/dev/null || true
  local summary
  summary=$(python3 scripts/ctest_summary.py "$preset" "$dir/ctest-junit.xml" "$dir/ctest-tests.json") ||
    ctest_ok=0
  local first=${summary%%$'\n'*}
  if [[ $first =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
    total_passed=$((total_passed + BASH_REMATCH[1]))
    total_failed=$((total_failed + BASH_REMATCH[2]))
  fi
  if ((ctest_ok == 0)); then
    status=1
    summary+=$'\n'"$preset: ctest failed; its output: $dir/ctest.log"
  fi
  echo "$summary"
  summaries+=("$summary")
}

# The Debian package of the release preset, checked by lintian. As root (CI) lintian warns on
# standard error that it should not run as root, and runs anyway: that line goes to the log.
run_package() {
  local dir=build/release
  echo "=== release: build ($jobs jobs), package, lintian; logs in $dir/"
  mkdir -p "$dir"
  if ! step "$dir/configure.log" cmake --preset release ||
     ! step "$dir/build.log" cmake --build --preset release -j "$jobs"; then
    summaries+=("release: no package, the build failed (see $dir/build.log or $dir/configure.log)")
    status=1
    return
  fi
  rm -f "$dir"/deadlock-demo_*.deb "$dir"/libsafesync-dev_*.deb
  if ! step "$dir/package.log" bash -c "cd '$dir' && cpack"; then
    summaries+=("release: cpack failed (see $dir/package.log)")
    status=1
    return
  fi
  local debs=("$dir"/deadlock-demo_*.deb "$dir"/libsafesync-dev_*.deb)
  local deb line=""
  for deb in "${debs[@]}"; do
    if [[ ! -f $deb ]]; then
      line+="cpack made no $(basename "$deb"); "
      status=1
    elif lintian --fail-on error,warning "$deb" >"$dir/lintian-$(basename "$deb" .deb).log" 2>&1; then
      line+="$(basename "$deb") built, lintian: no errors, no warnings; "
    else
      line+="lintian rejects $(basename "$deb") (see $dir/lintian-$(basename "$deb" .deb).log); "
      status=1
    fi
  done
  rm -rf "$dir/deb-consumers"
  # With the programs' package too: the example that freezes on purpose, ended from the viewer.
  if step "$dir/deb-consumers.log" bash tests/package/deb_consumers.sh "${debs[1]}" \
    "$dir/deb-consumers" c++ "${debs[0]}"; then
    line+="consumers of libsafesync-dev (find_package, pkg-config) and chain_freeze ended from its viewer: built and passed"
  else
    line+="consumers of libsafesync-dev failed (see $dir/deb-consumers.log)"
    status=1
  fi
  summaries+=("release: $line")
  echo "${summaries[-1]}"
}

# smoke DIR: the lab of the build in DIR, bounded in time: a safe click whose pairs all end (exit
# 0) and a plain click whose freeze its watchdog finds (exit 3; the demonstrated deadlock).
smoke() {
  local lab=$1/lab/deadlock-lab rc=0
  timeout -k 10 120 "$lab" --kind safe --clicks 1 || rc=$?
  if ((rc != 0)); then
    echo "a safe click exited with $rc, not 0 (every pair ended)"
    return 1
  fi
  rc=0
  timeout -k 10 120 "$lab" --kind plain --order source-first --watchdog 1000 || rc=$?
  if ((rc != 3)); then
    echo "a plain click exited with $rc, not 3 (a freeze detected)"
    return 1
  fi
}

# minutes_seconds N: "3 min 5 s" for N seconds.
minutes_seconds() { echo "$(($1 / 60)) min $(($1 % 60)) s"; }

# run_matrix: every build type with GCC and with clang, as a user configures it plus -Werror,
# built whole, each with its smoke test; adds one summary line (a build is one check).
run_matrix() {
  local started=$SECONDS passed=0 failed=0 broken=()
  echo "=== matrix: Debug, Release, RelWithDebInfo, MinSizeRel with GCC and clang, -Werror, $jobs jobs; logs in build/matrix/"
  local compiler type cc cxx name dir took
  for compiler in gcc clang; do
    cc=$compiler
    cxx=$([[ $compiler == gcc ]] && echo g++ || echo clang++)
    for type in Debug Release RelWithDebInfo MinSizeRel; do
      name=$compiler-$type
      dir=build/matrix/$name
      took=$SECONDS
      mkdir -p "$dir"
      if step "$dir/configure.log" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
           -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DDEADLOCK_WERROR=ON &&
         step "$dir/build.log" cmake --build "$dir" -j "$jobs" &&
         step "$dir/smoke.log" smoke "$dir"; then
        passed=$((passed + 1))
        echo "  $name: built, smoke test passed ($(minutes_seconds $((SECONDS - took))))"
      else
        failed=$((failed + 1))
        broken+=("$name")
      fi
    done
  done
  local summary="matrix: $passed passed, $failed failed (4 build types x GCC, clang; -Werror; $(minutes_seconds $((SECONDS - started))))"
  if ((failed > 0)); then
    status=1
    summary+=$'\n'"matrix: failed: ${broken[*]} (logs in build/matrix/<name>/)"
  fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  echo "$summary"
  summaries+=("$summary")
}

if wanted debug; then run_preset debug -LE model-long; fi
if wanted tsan; then run_preset tsan; fi
if wanted asan; then run_preset asan; fi
if wanted package; then run_package; fi
if wanted matrix; then run_matrix; fi

echo
echo "=== summary"
printf '%s\n' "${summaries[@]}"
echo "$total_passed passed, $total_failed failed"
exit $status
