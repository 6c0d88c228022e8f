#!/usr/bin/env bash
# Kernel lane, viewer run: the whole rpi_quillon_view of the main build
# (build/, dynamically linked) on a real kernel, as on a console-only box.
# The virtual machine has QEMU's standard VGA (the kernel's bochs driver),
# an HDA sound card whose output QEMU writes to a WAV file, the host's root
# over 9p (the viewer, Mesa and ALSA come from there), the keyboard of the
# PC and the simulated board on usbredir. The viewer runs with
# QUILLON_DISPLAY unset; the host looks at the screen through the monitor's
# screendump, types through its sendkey, and checks:
#   - the board's test pattern at the layout's rectangles, no start-up
#     legend, once streaming;
#   - hot key 1: the next layout in the screendumps that follow;
#   - QUILLON_SNAPSHOT: the picture read back from the KMS surface;
#   - the sound: 440 Hz left, 660 Hz right, as long as the streaming;
#   - a restart through the menu: the next run takes the display again;
#   - Left Ctrl + Esc: the viewer ends and the console is back.
# Prints "ok - " / "FAIL - " lines and "viewer: N passed, M failed"; exits
# non-zero unless every check passed.
#
# Called by run.sh with: ROOT BUILD KERNEL_IMAGE MODULE_VERSION
set -euo pipefail
root="$1"
build="$2"
kernel="$3"
version="$4"
start=$SECONDS
boot_start=$SECONDS
# shellcheck source=tests/kernel/lane_lib.sh
source "$root/tests/kernel/lane_lib.sh"
passed=0
failed=0
# Check lines end with the time since the machine started.
ok() {
  echo "ok - $1 [$((SECONDS - boot_start)) s]"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL - $1 [$((SECONDS - boot_start)) s]"
  failed=$((failed + 1))
}
verdict() {
  echo "viewer: $passed passed, $failed failed"
  [[ $failed -eq 0 ]]
}

# The viewer of the main build (lane 10 has built it; alone, build it).
if [[ ! -f "$root/build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
fi
cmake --build "$root/build" -j "${QV_JOBS:-$(nproc)}" --target rpi_quillon_view | tail -n 1
cmake --build "$build" -j "${QV_JOBS:-$(nproc)}" --target quillon_lane_check | tail -n 1
viewer="$root/build/rpi_quillon_view"
check="$build/quillon_lane_check"

# The kernel unpacked from its compressed image: it boots in a third of the
# time (the decompression runs emulated otherwise).
vmlinux="$build/vmlinux-$version"
if [[ ! -s $vmlinux || $kernel -nt $vmlinux ]]; then
  python3 - "$kernel" "$vmlinux" <<'EOF' || cp "$kernel" "$vmlinux"
import lzma, sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"\xfd7zXZ\x00")
if at < 0:
    sys.exit(1)
kernel = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
if kernel[:4] != b"\x7fELF":
    sys.exit(1)
open(sys.argv[2], "wb").write(kernel)
EOF
fi

# The initramfs: busybox, the modules in load order, the init.
initramfs="$build/viewer-initramfs"
lane_new_initramfs "$initramfs" host
: >"$initramfs/lib/modules/order"
for module in xhci-pci virtio_pci 9pnet_virtio 9p evdev bochs snd-hda-codec-generic snd-hda-intel; do
  /sbin/modprobe -S "$version" --show-depends "$module" | awk '$1 == "insmod" {print $2}'
done | awk '!seen[$0]++' | while read -r ko; do
  lane_copy_module "$ko" "$initramfs/lib/modules"
  echo "$module_name" >>"$initramfs/lib/modules/order"
done
cp "$root/tests/kernel/viewer_init" "$initramfs/init"
chmod +x "$initramfs/init"
echo "$viewer" >"$initramfs/viewer_path"
lane_pack_initramfs "$initramfs" "$build/viewer-initramfs.gz"

sock="$build/simboard-viewer.sock"
monitor="$build/viewer-monitor.sock"
console="$build/viewer-console.log"
simlog="$build/simboard-viewer.log"
wav="$build/viewer-sound.wav"
shots="$build/viewer-screens"
out="$build/viewer-out"
rm -rf "$sock" "$monitor" "$console" "$wav" "$shots" "$out"
mkdir -p "$shots" "$out"
lane_start_simboard "$build/quillon_simboard" "$sock" "$simlog" 240

# A 640x480 mode (the preferred mode QEMU's display offers): the layouts
# work at any size, and the software rasterizer, emulated, draws a small
# screen quickly enough to leave time for the stream. 64 MiB of video
# memory hold the console's buffer and the viewer's page-flipped ones.
boot_start=$SECONDS
lane_qemu_board "$sock"
timeout --kill-after=10 200 qemu-system-x86_64 "${lane_qemu_pc[@]}" \
  -m 1024 -smp 2 -no-reboot -nodefaults -display none \
  -vga std -global VGA.vgamem_mb=64 -global VGA.xres=640 -global VGA.yres=480 \
  -serial "file:$console" -monitor "unix:$monitor,server,nowait" \
  -kernel "$vmlinux" -initrd "$build/viewer-initramfs.gz" \
  -append "console=ttyS0 quiet loglevel=4 panic=1" \
  "${lane_board_args[@]}" \
  -device intel-hda -device hda-duplex,audiodev=snd0 -audiodev "wav,id=snd0,path=$wav" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$out,mount_tag=viewerout,security_model=none" \
  >"$build/viewer-qemu.log" 2>&1 &
qemu_pid=$!
lane_track "$qemu_pid"

console_text() { tr -d '\r' 2>/dev/null <"$console" || true; }
# wait_for TEXT SECONDS: until the console shows TEXT or the machine ended.
wait_for() {
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    console_text | grep -qF -- "$1" && return 0
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
now() { date +%s.%N; }
# screen NAME: a screendump into $shots/NAME.ppm.
screen() {
  python3 "$root/tests/kernel/monitor.py" "$monitor" "screendump $shots/$1.ppm" >/dev/null
}
# until_screen NAME SECONDS CHECK...: screendumps until the check holds.
# Prints the check's last line; fails when the time is up.
until_screen() {
  local name="$1" end=$((SECONDS + $2)) result=""
  shift 2
  while ((SECONDS < end)); do
    screen "$name" || break
    if result="$("$check" "$1" "$shots/$name.ppm" "${@:2}")"; then
      echo "$result"
      return 0
    fi
    sleep 0.3
  done
  echo "$result"
  return 1
}

summary() {
  echo "-- viewer console:"
  console_text | grep -vE "^(MESA-LOADER|failed to load driver|pci id for fd|kmsro:)" | tail -n 40 | sed 's/^/  | /'
}

if ! wait_for "configuration done." 120; then
  fail "the viewer configured the board and streams"
  summary
  verdict
  exit 1
fi
stream_start="$(now)"
ok "the viewer configured the board and streams ($((SECONDS - boot_start)) s after the machine started)"
# The display's set-up (loading Mesa, emulated) may end after the board's.
wait_for "display resolution= " 30 &&
  ok "display set-up through KMS: $(console_text | grep -m1 '^display resolution= ')" ||
  fail "no display resolution line"
# The input thread's line may land after the boot's dots on the same line
# (the capture thread prints them without a line end).
console_text | grep -q "keybord device= /dev/input/event" &&
  ok "the keyboard found: $(console_text | grep -o -m1 'keybord device=.*')" || fail "no keyboard device"

if line="$(until_screen streaming 60 pattern 1 0)"; then
  ok "screen: $line"
else
  fail "screen: $line"
fi
line="$("$check" no-legend "$shots/streaming.ppm" 1)" && ok "screen: $line" || fail "screen: $line"

python3 "$root/tests/kernel/monitor.py" "$monitor" "sendkey 1" >/dev/null
key_time=$SECONDS
if line="$(until_screen layout2 20 pattern 2 0)"; then
  ok "hot key 1 (sendkey): layout 2 within $((SECONDS - key_time)) s: $line"
else
  fail "hot key 1 (sendkey): $line"
fi
# Some more seconds of streaming for the sound; meanwhile the viewer's
# snapshot of every 10th frame (QUILLON_SNAPSHOT, written into a folder of
# the host's) takes up the new layout too.
sleep 3
line="no snapshot written"
for _ in $(seq 1 20); do
  # The viewer renames each whole snapshot into place.
  if [[ -f "$out/snapshot.png" ]] && cp "$out/snapshot.png" "$shots/snapshot.png"; then
    line="$("$check" pattern "$shots/snapshot.png" 2 0)" && break
  fi
  sleep 0.5
done
if [[ $line == "test pattern"* ]]; then
  ok "QUILLON_SNAPSHOT on the KMS display: $line"
else
  fail "QUILLON_SNAPSHOT on the KMS display: $line"
fi

# The sound so far: the recording QEMU is still writing.
streamed="$(awk "BEGIN {print $(now) - $stream_start}")"
line="$("$check" wav "$wav" "$streamed" 0)" && ok "$line" || fail "$line"

# A restart through the menu (Up: the exit item, Right: value 1, Enter):
# the display goes back to the console and the next run takes it again,
# with the layout the exit item saved.
python3 "$root/tests/kernel/monitor.py" "$monitor" "sendkey up" "sendkey right" "sendkey ret" >/dev/null
configured() { console_text | grep -cE "^configuration (done|skip)\.$" || true; }
if wait_for "Restart process...." 20; then
  restart_time=$SECONDS
  end=$((SECONDS + 60))
  while (($(configured) < 2 && SECONDS < end)); do sleep 0.2; done
  if line="$(until_screen restart 40 pattern 2 0)"; then
    ok "restart through the menu: the next run shows the picture again within $((SECONDS - restart_time)) s: $line"
  else
    fail "restart through the menu: $line"
  fi
else
  fail "restart through the menu: no \"Restart process....\""
fi

python3 "$root/tests/kernel/monitor.py" "$monitor" "sendkey ctrl-esc" >/dev/null
if wait_for "VIEWER-LANE: viewer exit" 30; then
  console_text | grep -q "^exit process." && ok "Left Ctrl + Esc ends the viewer: $(console_text | grep -m1 'VIEWER-LANE: viewer exit')" ||
    fail "the viewer ended without \"exit process.\""
  screen console
  line="$("$check" console "$shots/console.ppm")" && ok "screen after the end: $line" || fail "screen after the end: $line"
else
  fail "Left Ctrl + Esc (sendkey) did not end the viewer"
fi
python3 "$root/tests/kernel/monitor.py" "$monitor" quit >/dev/null || true
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=""
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
trap - EXIT
if console_text | grep -qE "^(no display found|kms: )"; then
  fail "a display line: $(console_text | grep -m1 -E '^(no display found|kms: )')"
else
  ok "no display line (no display found, KMS failures) in either run"
fi
frames="$(sed -n 's/.*stream frames \([0-9]*\).*/\1/p' "$simlog" | tail -n 1)"
echo "note: the board sent ${frames:-?} frames in both runs"
summary
echo "== kernel lane: viewer run $((SECONDS - boot_start)) s, with its set-up $((SECONDS - start)) s"
verdict
