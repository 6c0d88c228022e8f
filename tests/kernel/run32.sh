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
skip() {
  qv_skip_lane "kernel (32-bit)" "$1"
}

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 not installed"
[[ -r /usr/share/qemu/qboot.rom ]] || skip "/usr/share/qemu/qboot.rom missing"
[[ -x /bin/busybox ]] && file -L /bin/busybox | grep -q "statically linked" || skip "no statically linked busybox"
command -v i686-linux-gnu-g++ >/dev/null || skip "no 32-bit x86 compiler (g++-i686-linux-gnu)"
command -v python3 >/dev/null || skip "python3 not installed"
kernel=""
modules=""
for image in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
  version="${image#/boot/vmlinuz-}"
  if [[ -d "/lib/modules/$version/kernel/drivers/usb" ]]; then
    kernel="$image"
    modules="/lib/modules/$version/kernel/drivers"
    break
  fi
done
[[ -n "$kernel" ]] || skip "no kernel image with its USB modules under /boot and /lib/modules"
pkg-config --exists libusbredirparser-0.5 || skip "libusbredirparser-dev not installed"

# The simulator (64-bit, as in run.sh) and the two 32-bit guests.
cmake -S "$root" -B "$build" -G Ninja -DQV_KERNEL_LANE=ON -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${QV_JOBS:-$(nproc)}" --target quillon_simboard
cmake -S "$root" -B "$build32" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" \
  -DQV_KERNEL_LANE=ON -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build32" -j "${QV_JOBS:-$(nproc)}" --target quillon_kernel_guest quillon_kernel_keys
for program in quillon_kernel_guest quillon_kernel_keys; do
  file "$build32/$program" | grep -q "ELF 32-bit.*Intel 80386.*statically linked" ||
    { echo "$program is not a statically linked 32-bit x86 program"; exit 1; }
done

# The initramfs: as run.sh's, with evdev and the keyboard guest.
initramfs="$build32/kernel-initramfs"
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,dev,proc,sys,tmp,lib/modules}
cp /bin/busybox "$initramfs/bin/busybox"
for m in usb/common/usb-common usb/core/usbcore usb/host/xhci-hcd usb/host/xhci-pci input/evdev; do
  ko="$modules/$m.ko"
  out="$initramfs/lib/modules/$(basename "$m").ko"
  if [[ -f "$ko" ]]; then
    cp "$ko" "$out"
  elif [[ -f "$ko.xz" ]]; then
    xz -dc "$ko.xz" >"$out"
  elif [[ -f "$ko.zst" ]]; then
    zstd -qdc "$ko.zst" >"$out"
  elif [[ -f "$ko.gz" ]]; then
    gzip -dc "$ko.gz" >"$out"
  else
    skip "kernel module $m not found under $modules"
  fi
done
cp "$root/tests/kernel/init32" "$initramfs/init"
chmod +x "$initramfs/init"
cp "$build32/quillon_kernel_guest" "$build32/quillon_kernel_keys" "$initramfs/"
echo "${QV_KERNEL_GUEST_ARGS:-}" >"$initramfs/guest_args"
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1 >"$build32/kernel-initramfs.gz")

sock="$build32/simboard.sock"
monitor="$build32/monitor.sock"
simlog="$build32/simboard.log"
console="$build32/kernel-console.log"
rm -f "$sock" "$monitor" "$console"
"$build/quillon_simboard" --socket "$sock" --timeout "$timeout_s" >"$simlog" 2>&1 &
sim_pid=$!
keys_pid=""
trap 'kill "$sim_pid" ${keys_pid:+"$keys_pid"} 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [[ -S "$sock" ]] && break
  sleep 0.05
done
[[ -S "$sock" ]] || { echo "simulator did not start:"; tail -n 20 "$simlog"; exit 1; }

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

boot_start=$SECONDS
set +e
timeout --kill-after=10 "$timeout_s" qemu-system-x86_64 -accel tcg -bios /usr/share/qemu/qboot.rom \
  -m 512 -smp 1 -nographic -no-reboot -nodefaults -serial "file:$console" -display none \
  -monitor "unix:$monitor,server,nowait" \
  -kernel "$kernel" -initrd "$build32/kernel-initramfs.gz" \
  -append "console=ttyS0 quiet loglevel=4 panic=-1" \
  -device qemu-xhci,id=xhci \
  -chardev "socket,id=simboard,path=$sock" \
  -device usb-redir,chardev=simboard,bus=xhci.0 >"$build32/qemu.log" 2>&1
qemu_rc=$?
set -e
wait "$sim_pid" 2>/dev/null || true
kill "$keys_pid" 2>/dev/null || true
wait "$keys_pid" 2>/dev/null || true
trap - EXIT

tr -d '\r' <"$console" | grep -E "^(KERNEL-LANE|ok |FAIL|note:|-- |  \||keybord)" || true
echo "-- simulator:"
tail -n 5 "$simlog"
echo "== kernel lane (32-bit): guest run $((SECONDS - boot_start)) s, lane $((SECONDS - start)) s"
if [[ $qemu_rc -ne 0 ]]; then
  echo "qemu ended with status $qemu_rc (124: time-out)"
  tail -n 5 "$build32/qemu.log"
  exit 1
fi

status=0
for verdict in kernel keys; do
  line="$(tr -d '\r' <"$console" | grep -E "^$verdict: [0-9]+ passed, [0-9]+ failed" | tail -n 1)"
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
  missing="$(LC_ALL=C comm -23 <(tr -d '\r' <"$console64" | grep '^ok - ' | LC_ALL=C sort) \
                              <(tr -d '\r' <"$console" | grep '^ok - ' | LC_ALL=C sort))"
  if [[ -n $missing ]]; then
    echo "checks the 64-bit guest passed and the 32-bit one did not:"
    echo "$missing"
    status=1
  else
    echo "32-bit capture guest: every check the 64-bit guest passed ($(tr -d '\r' <"$console64" | grep -c '^ok - '))"
  fi
else
  echo "note: no 64-bit console log ($console64) to compare with"
fi
exit $status
