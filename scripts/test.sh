#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite three times over:
#   debug   every test but the long model checks (label model-long), warnings as errors;
#   tsan    the thread tests under ThreadSanitizer;
#   asan    every test but the model's, under AddressSanitizer and UndefinedBehaviorSanitizer;
# and then builds the release preset's Debian packages (the programs, deadlock-demo, and the
# library, libsafesync-dev), checks both with lintian, and builds and runs a consumer of the
# library against the unpacked libsafesync-dev with find_package and with pkg-config.
#
# It prints one line per step as it goes and, at the end, one summary line per preset (passed,
# failed, skipped and why) and a total. Each step's full output is kept in a log under
# build/<preset>/ (build.log, ctest.log, package.log); a failing step says which.
#
#   JOBS=N    build and test with N jobs (default: every core, `nproc`)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a positive whole number, not '$jobs'" >&2; exit 2; }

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
  if step "$dir/deb-consumers.log" bash tests/package/deb_consumers.sh "${debs[1]}" "$dir/deb-consumers"; then
    line+="consumers of libsafesync-dev (find_package, pkg-config): built and passed"
  else
    line+="consumers of libsafesync-dev failed (see $dir/deb-consumers.log)"
    status=1
  fi
  summaries+=("release: $line")
  echo "${summaries[-1]}"
}

run_preset debug -LE model-long
run_preset tsan
run_preset asan
run_package

echo
echo "=== summary"
printf '%s\n' "${summaries[@]}"
echo "$total_passed passed, $total_failed failed"
exit $status
