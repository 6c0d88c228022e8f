#!/usr/bin/env bash
# Kernel lane: builds the board simulator's usbredir front-end and the
# statically linked guest program, packs an initramfs (busybox, the kernel's
# USB host modules, the guest), starts the simulator on a unix socket and
# boots the kernel in qemu with a qemu-xhci controller and a usb-redir device
# on that socket. The guest drives the board through the kernel's own usbfs
# and prints its checks and a closing "passed/failed" line on the serial
# console. Then the viewer run (viewer_run.sh): the whole rpi_quillon_view of
# the main build on the same kernel, with a display, a sound card and the
# keyboard. This script exits non-zero unless every check of both passed.
#
# Environment: QV_KERNEL_BUILD (build folder, default build-kernel),
# QV_KERNEL_TIMEOUT (seconds for the whole guest run, default 300),
# QV_KERNEL_GUEST_ARGS (extra arguments of the guest program), QV_CI=1 (a
# missing prerequisite fails the lane instead of skipping it).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/${QV_KERNEL_BUILD:-build-kernel}"
timeout_s="${QV_KERNEL_TIMEOUT:-300}"
start=$SECONDS

# A missing prerequisite skips the lane, or fails it in CI (QV_CI=1).
source "$root/tools/lanes/lib.sh"
# shellcheck source=tests/kernel/lane_lib.sh
source "$root/tests/kernel/lane_lib.sh"
lane_name=kernel

# Prerequisites that only the machine can provide.
lane_need_machine
lane_find_kernel
modules="$drivers/usb"
pkg-config --exists libusbredirparser-0.5 || lane_skip "libusbredirparser-dev not installed"
# The viewer run's machine: the kernel's display, sound, input and 9p
# modules, and the host's Mesa (GBM) and ALSA tools it runs with.
for module in bochs snd-hda-intel snd-hda-codec-generic evdev 9p 9pnet_virtio virtio_pci xhci-pci; do
  /sbin/modprobe -S "$version" --show-depends "$module" >/dev/null 2>&1 || lane_skip "kernel module $module of $version not found"
done
for library in libgbm.so.1 libEGL_mesa.so.0; do
  grep -q "$library" < <(ldconfig -p) || lane_skip "$library (Mesa) not installed"
done
command -v amixer >/dev/null || lane_skip "amixer (alsa-utils) not installed"

# Build both programs (the guest statically linked).
lane_build "$build" -- quillon_simboard quillon_kernel_guest
file "$build/quillon_kernel_guest" | grep -q "statically linked" || { echo "guest is not statically linked"; exit 1; }

# The initramfs.
initramfs="$build/kernel-initramfs"
lane_new_initramfs "$initramfs"
lane_add_modules "$initramfs" "$modules" common/usb-common core/usbcore host/xhci-hcd host/xhci-pci
cp "$root/tests/kernel/init" "$initramfs/init"
chmod +x "$initramfs/init"
cp "$build/quillon_kernel_guest" "$initramfs/quillon_kernel_guest"
echo "${QV_KERNEL_GUEST_ARGS:-}" >"$initramfs/guest_args"
lane_pack_initramfs "$initramfs" "$build/kernel-initramfs.gz"

# The simulated board first, then the guest.
sock="$build/simboard.sock"
simlog="$build/simboard.log"
console="$build/kernel-console.log"
rm -f "$sock" "$console"
lane_start_simboard "$build/quillon_simboard" "$sock" "$simlog" "$timeout_s"
lane_run_guest "$timeout_s" "$console" "$sock" "$kernel" "$build/kernel-initramfs.gz" "$build/qemu.log"
wait "$sim_pid" 2>/dev/null || true
trap - EXIT

lane_report "kernel lane" "$console" "$simlog" 15 "$build/qemu.log"
# The guest's closing line comes last.
line="$(lane_verdict "$console" kernel)"
[[ -n "$line" ]] || { echo "no verdict on the console"; tail -n 30 "$console"; exit 1; }
echo "$line"
[[ "$line" == *" 0 failed"* ]] || exit 1

# The whole viewer on the same kernel (tests/kernel/viewer_run.sh).
bash "$root/tests/kernel/viewer_run.sh" "$root" "$build" "$kernel" "$version"
