#!/usr/bin/env bash
# The kernel lane on a machine that lacks what it needs (here: a PATH
# without qemu, dpkg and apt-get): a local run skips with the reason and
# passes; a CI run (QV_CI=1) fails with the reason. Both the lane's package
# step (tools/lanes/70-kernel.sh) and the lane's own checks
# (tests/kernel/run.sh, and run32.sh for the 32-bit programs).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in dirname grep id nproc; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
failed=0

# run SCRIPT CI EXPECTED_STATUS EXPECTED_TEXT
run() {
  local script="$1" ci="$2" expected="$3" text="$4"
  local status=0 output
  output="$(env -i PATH="$work/bin" QV_CI="$ci" HOME="$work" "$BASH" "$root/$script" 2>&1)" ||
    status=$?
  if [[ $status -ne $expected || $output != *"$text"* ]]; then
    echo "FAIL $script with QV_CI=\"$ci\": status $status (expected $expected), output:"
    echo "$output"
    failed=1
  fi
}

run tools/lanes/70-kernel.sh "" 0 "kernel lane skipped: could not install"
run tools/lanes/70-kernel.sh 1 1 "kernel lane failed: could not install"
run tests/kernel/run.sh "" 0 "kernel lane skipped: qemu-system-x86_64 not installed"
run tests/kernel/run.sh 1 1 "kernel lane failed: qemu-system-x86_64 not installed"
run tests/kernel/run32.sh "" 0 "kernel (32-bit) lane skipped: qemu-system-x86_64 not installed"
run tests/kernel/run32.sh 1 1 "kernel (32-bit) lane failed: qemu-system-x86_64 not installed"
exit "$failed"
