#!/usr/bin/env bash
# Kernel lane, 32-bit run: the guest programs built as 32-bit x86 programs
# (cmake/toolchain-i686.cmake, build-kernel32/) under the same 64-bit guest
# kernel as tests/kernel/run.sh, so every usbfs and input call goes through
# the kernel's 32-bit compatibility layer, as a 32-bit Raspberry Pi OS does
# on the 64-bit kernel of a Pi 3, 4 or 5. One boot runs the capture guest
# (the same checks as the 64-bit run; every check that passed there must
# pass here) and then the keyboard guest, which reads the virtual PC's
# keyboard while this script types on it through the qemu monitor's
# sendkey.
#
# Environment: QV_KERNEL_BUILD (the 64-bit build with the simulator, default
# build-kernel), QV_KERNEL32_BUILD (default build-kernel32),
# QV_KERNEL_TIMEOUT (seconds for the guest run, default 300),
# QV_KERNEL_GUEST_ARGS (extra arguments of the capture guest), QV_CI=1 (a
# missing prerequisite fails instead of skipping).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/${QV_KERNEL_BUILD:-build-kernel}"
build32="$root/${QV_KERNEL32_BUILD:-build-kernel32}"
timeout_s="${QV_KERNEL_TIMEOUT:-300}"
start=$SECONDS

source "$root/tools/lanes/lib.sh"
# shellcheck source=tests/kernel/lane_lib.sh
source "$root/tests/kernel/lane_lib.sh"
lane_name="kernel (32-bit)"

lane_need_machine
command -v i686-linux-gnu-g++ >/dev/null || lane_skip "no 32-bit x86 compiler (g++-i686-linux-gnu)"
command -v python3 >/dev/null || lane_skip "python3 not installed"
lane_find_kernel
modules="$drivers"
pkg-config --exists libusbredirparser-0.5 || lane_skip "libusbredirparser-dev not installed"

# The simulator (64-bit, as in run.sh) and the two 32-bit guests.
lane_build "$build" -- quillon_simboard
lane_build "$build32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" -- \
  quillon_kernel_guest quillon_kernel_keys
for program in quillon_kernel_guest quillon_kernel_keys; do
  file "$build32/$program" | grep -q "ELF 32-bit.*Intel 80386.*statically linked" ||
    { echo "$program is not a statically linked 32-bit x86 program"; exit 1; }
done

# The initramfs: as run.sh's, with evdev and the keyboard guest.
initramfs="$build32/kernel-initramfs"
lane_new_initramfs "$initramfs"
lane_add_modules "$initramfs" "$modules" usb/common/usb-common usb/core/usbcore usb/host/xhci-hcd \
  usb/host/xhci-pci input/evdev
cp "$root/tests/kernel/init32" "$initramfs/init"
chmod +x "$initramfs/init"
cp "$build32/quillon_kernel_guest" "$build32/quillon_kernel_keys" "$initramfs/"
echo "${QV_KERNEL_GUEST_ARGS:-}" >"$initramfs/guest_args"
lane_pack_initramfs "$initramfs" "$build32/kernel-initramfs.gz"

sock="$build32/simboard.sock"
monitor="$build32/monitor.sock"
simlog="$build32/simboard.log"
console="$build32/kernel-console.log"
rm -f "$sock" "$monitor" "$console"
lane_start_simboard "$build/quillon_simboard" "$sock" "$simlog" "$timeout_s"

# The typist: once the keyboard guest says it holds the keyboard, each key
# through the monitor, pressed and released (Left Ctrl + Esc last: it ends
# the guest's input thread).
(
  for _ in $(seq 1 $((timeout_s * 10))); do
    grep -q "KEYS-READY" "$console" 2>/dev/null && break
    sleep 0.1
  done
  for key in z x c down up left right ret esc 1 ctrl-esc; do
    python3 "$root/tests/kernel/monitor.py" "$monitor" "sendkey $key"
    sleep 0.3
  done
) >"$build32/typist.log" 2>&1 &
keys_pid=$!
lane_track "$keys_pid"

lane_run_guest "$timeout_s" "$console" "$sock" "$kernel" "$build32/kernel-initramfs.gz" "$build32/qemu.log" \
  -monitor "unix:$monitor,server,nowait"
wait "$sim_pid" 2>/dev/null || true
kill "$keys_pid" 2>/dev/null || true
wait "$keys_pid" 2>/dev/null || true
trap - EXIT

lane_report "kernel lane (32-bit)" "$console" "$simlog" 5 "$build32/qemu.log" keybord

status=0
for verdict in kernel keys; do
  line="$(lane_verdict "$console" "$verdict")"
  if [[ -z "$line" ]]; then
    echo "no $verdict verdict on the console"
    tail -n 30 "$console"
    status=1
    continue
  fi
  echo "32-bit $line"
  [[ "$line" == *" 0 failed"* ]] || status=1
done

# Every check the 64-bit capture guest passed (run.sh, same kernel) passes
# for the 32-bit one too, as often (some names recur across scenarios).
console64="$build/kernel-console.log"
if [[ -f $console64 ]]; then
  not_passed="$(LC_ALL=C comm -23 <(tr -d '\r' <"$console64" | grep '^ok - ' | LC_ALL=C sort) \
                              <(tr -d '\r' <"$console" | grep '^ok - ' | LC_ALL=C sort))"
  if [[ -n $not_passed ]]; then
    echo "checks the 64-bit guest passed and the 32-bit one did not:"
    echo "$not_passed"
    status=1
  else
    echo "32-bit capture guest: every check the 64-bit guest passed ($(tr -d '\r' <"$console64" | grep -c '^ok - '))"
  fi
else
  echo "note: no 64-bit console log ($console64) to compare with"
fi
exit $status
