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
skip() {
  qv_skip_lane kernel "$1"
}

# Prerequisites that only the machine can provide.
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 not installed"
[[ -r /usr/share/qemu/qboot.rom ]] || skip "/usr/share/qemu/qboot.rom missing"
[[ -x /bin/busybox ]] && file -L /bin/busybox | grep -q "statically linked" || skip "no statically linked busybox"
kernel=""
modules=""
for image in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
  version="${image#/boot/vmlinuz-}"
  if [[ -d "/lib/modules/$version/kernel/drivers/usb" ]]; then
    kernel="$image"
    modules="/lib/modules/$version/kernel/drivers/usb"
    break
  fi
done
[[ -n "$kernel" ]] || skip "no kernel image with its USB modules under /boot and /lib/modules"
pkg-config --exists libusbredirparser-0.5 || skip "libusbredirparser-dev not installed"
# The viewer run's machine: the kernel's display, sound, input and 9p
# modules, and the host's Mesa (GBM) and ALSA tools it runs with.
for module in bochs snd-hda-intel snd-hda-codec-generic evdev 9p 9pnet_virtio virtio_pci xhci-pci; do
  /sbin/modprobe -S "$version" --show-depends "$module" >/dev/null 2>&1 || skip "kernel module $module of $version not found"
done
for library in libgbm.so.1 libEGL_mesa.so.0; do
  grep -q "$library" < <(ldconfig -p) || skip "$library (Mesa) not installed"
done
command -v amixer >/dev/null || skip "amixer (alsa-utils) not installed"

# Build both programs (the guest statically linked).
cmake -S "$root" -B "$build" -G Ninja -DQV_KERNEL_LANE=ON -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${QV_JOBS:-$(nproc)}" --target quillon_simboard quillon_kernel_guest
file "$build/quillon_kernel_guest" | grep -q "statically linked" || { echo "guest is not statically linked"; exit 1; }

# The initramfs.
initramfs="$build/kernel-initramfs"
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,dev,proc,sys,tmp,lib/modules}
cp /bin/busybox "$initramfs/bin/busybox"
for m in common/usb-common core/usbcore host/xhci-hcd host/xhci-pci; do
  ko="$modules/$m.ko"
  if [[ ! -f "$ko" ]]; then
    for z in xz zst gz; do
      if [[ -f "$ko.$z" ]]; then
        case $z in
          xz) xz -dc "$ko.$z" >"$initramfs/lib/modules/$(basename "$m").ko" ;;
          zst) zstd -qdc "$ko.$z" >"$initramfs/lib/modules/$(basename "$m").ko" ;;
          gz) gzip -dc "$ko.$z" >"$initramfs/lib/modules/$(basename "$m").ko" ;;
        esac
        continue 2
      fi
    done
    skip "kernel module $m not found under $modules"
  fi
  cp "$ko" "$initramfs/lib/modules/"
done
cp "$root/tests/kernel/init" "$initramfs/init"
chmod +x "$initramfs/init"
cp "$build/quillon_kernel_guest" "$initramfs/quillon_kernel_guest"
echo "${QV_KERNEL_GUEST_ARGS:-}" >"$initramfs/guest_args"
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1 >"$build/kernel-initramfs.gz")

# The simulated board first, then the guest.
sock="$build/simboard.sock"
simlog="$build/simboard.log"
console="$build/kernel-console.log"
rm -f "$sock" "$console"
"$build/quillon_simboard" --socket "$sock" --timeout "$timeout_s" >"$simlog" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [[ -S "$sock" ]] && break
  sleep 0.05
done
[[ -S "$sock" ]] || { echo "simulator did not start:"; tail -n 20 "$simlog"; exit 1; }

boot_start=$SECONDS
set +e
timeout --kill-after=10 "$timeout_s" qemu-system-x86_64 -accel tcg -bios /usr/share/qemu/qboot.rom \
  -m 512 -smp 1 -nographic -no-reboot -nodefaults -serial "file:$console" -display none \
  -kernel "$kernel" -initrd "$build/kernel-initramfs.gz" \
  -append "console=ttyS0 quiet loglevel=4 panic=-1" \
  -device qemu-xhci,id=xhci \
  -chardev "socket,id=simboard,path=$sock" \
  -device usb-redir,chardev=simboard,bus=xhci.0 >"$build/qemu.log" 2>&1
qemu_rc=$?
set -e
wait "$sim_pid" 2>/dev/null || true
trap - EXIT

tr -d '\r' <"$console" | grep -E "^(KERNEL-LANE|ok |FAIL|note:|-- |  \|)" || true
echo "-- simulator:"
tail -n 15 "$simlog"
echo "== kernel lane: guest run $((SECONDS - boot_start)) s, lane $((SECONDS - start)) s"
if [[ $qemu_rc -ne 0 ]]; then
  echo "qemu ended with status $qemu_rc (124: time-out)"
  tail -n 5 "$build/qemu.log"
  exit 1
fi
# The guest's closing line comes last.
line="$(tr -d '\r' <"$console" | grep -E "^kernel: [0-9]+ passed, [0-9]+ failed" | tail -n 1)"
[[ -n "$line" ]] || { echo "no verdict on the console"; tail -n 30 "$console"; exit 1; }
echo "$line"
[[ "$line" == *" 0 failed"* ]] || exit 1

# The whole viewer on the same kernel (tests/kernel/viewer_run.sh).
bash "$root/tests/kernel/viewer_run.sh" "$root" "$build" "$kernel" "$version"
