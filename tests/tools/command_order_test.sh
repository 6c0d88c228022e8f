#!/usr/bin/env bash
# The README's two commands share build/: whichever of them ran before, the
# test command's main lane must find a folder that builds its tests and the
# benchmark program its speed report runs, and the demo must find its
# program. Checked on the configure steps both commands use
# (tools/lanes/lib.sh) in a temporary folder, in the orders a user meets:
# demo then tests, tests then demo, and a folder configured by the README's
# Pi build (no tests, no benchmarks) before either.
set -euo pipefail
source "$(dirname "$0")/../../tools/lanes/lib.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dir="$work/build"
failed=0

# expect_targets STEP TARGET...: each target is in the folder's build files
# (the lanes configure with Ninja).
expect_targets() {
  local step="$1"
  shift
  for target in "$@"; do
    if ! ninja -C "$dir" -t query "$target" >/dev/null 2>&1; then
      echo "FAIL after $step: no $target target"
      failed=1
    fi
  done
}

# expect_tests STEP: ctest lists tests in the folder.
expect_tests() {
  local listed
  listed="$(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')"
  if [[ -z $listed || $listed -eq 0 ]]; then
    echo "FAIL after $1: ctest lists no tests"
    failed=1
  fi
}

# configure STEP...: one configure step; its warnings (the development
# images) are shown only when it fails.
configure() {
  "$@" 2>"$work/configure.err" || { cat "$work/configure.err"; exit 1; }
}

configure qv_configure_demo "$dir"
expect_targets "the demo in a new folder" quillon_demo
configure qv_configure_main "$dir"
expect_targets "the demo, then the main lane" quillon_bench quillon_demo
expect_tests "the demo, then the main lane"
configure qv_configure_demo "$dir"
expect_targets "the main lane, then the demo" quillon_bench quillon_demo
expect_tests "the main lane, then the demo"

# The README's Pi build in the same folder, then the two commands.
configure qv_configure "$dir" -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
configure qv_configure_demo "$dir"
expect_targets "the Pi build, then the demo" quillon_demo
configure qv_configure_main "$dir"
expect_targets "the Pi build, the demo, then the main lane" quillon_bench quillon_demo
expect_tests "the Pi build, the demo, then the main lane"

exit "$failed"
