# Steps the kernel lane's scripts (run.sh, run32.sh, viewer_run.sh) share:
# the machine's prerequisites, the kernel and its modules, the initramfs,
# the board simulator on a unix socket, the qemu guest with the board on a
# usbredir device and what its serial console said. Sourced after
# tools/lanes/lib.sh; a script sets lane_name (the lane's name in its
# "skipped"/"failed" line) before it calls lane_skip; root (the tree) and
# start (the lane's start, in SECONDS) are the script's too.
# shellcheck shell=bash disable=SC2154

# lane_skip REASON: a missing prerequisite skips the lane, or fails it in CI
# (QV_CI=1).
lane_skip() {
  qv_skip_lane "$lane_name" "$1"
}

# lane_need_machine: qemu, its small BIOS and a statically linked busybox
# (the initramfs has no libraries for a dynamic one).
lane_need_machine() {
  command -v qemu-system-x86_64 >/dev/null || lane_skip "qemu-system-x86_64 not installed"
  [[ -r /usr/share/qemu/qboot.rom ]] || lane_skip "/usr/share/qemu/qboot.rom missing"
  if ! [[ -x /bin/busybox ]] || ! file -L /bin/busybox | grep -q "statically linked"; then
    lane_skip "no statically linked busybox"
  fi
}

# lane_find_kernel: the newest kernel image under /boot whose modules
# include the USB drivers. Sets kernel (the image), version (its module
# version) and drivers (its modules' drivers/ folder).
# shellcheck disable=SC2034
lane_find_kernel() {
  local image
  kernel=""
  drivers=""
  while read -r image; do
    version="${image#/boot/vmlinuz-}"
    if [[ -d "/lib/modules/$version/kernel/drivers/usb" ]]; then
      kernel="$image"
      drivers="/lib/modules/$version/kernel/drivers"
      break
    fi
  done < <(find /boot -maxdepth 1 -name 'vmlinuz-*' 2>/dev/null | sort -V -r)
  [[ -n "$kernel" ]] || lane_skip "no kernel image with its USB modules under /boot and /lib/modules"
}

# lane_build DIR [CMAKE_ARG...] -- TARGET...: configures DIR for the kernel
# lane (no benchmarks) and builds the targets.
lane_build() {
  local dir="$1" args=()
  shift
  while [[ $1 != -- ]]; do
    args+=("$1")
    shift
  done
  shift
  cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" -DQV_KERNEL_LANE=ON -DQV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "${QV_JOBS:-$(nproc)}" --target "$@"
}

# lane_new_initramfs DIR [FOLDER...]: an empty initramfs tree with busybox
# and the folders init mounts on, plus the extra FOLDERs.
lane_new_initramfs() {
  local dir="$1" folder
  shift
  rm -rf "$dir"
  mkdir -p "$dir"/{bin,dev,proc,sys,tmp,lib/modules}
  for folder in "$@"; do
    mkdir -p "$dir/$folder"
  done
  cp /bin/busybox "$dir/bin/busybox"
}

# lane_copy_module FILE DIR: a kernel module into DIR, unpacked (busybox's
# insmod takes no compressed one). Sets module_name to its name there.
lane_copy_module() {
  module_name="$(basename "$1")"
  case "$module_name" in
    *.ko.xz) module_name="${module_name%.xz}"; xz -dc "$1" >"$2/$module_name" ;;
    *.ko.zst) module_name="${module_name%.zst}"; zstd -qdc "$1" >"$2/$module_name" ;;
    *.ko.gz) module_name="${module_name%.gz}"; gzip -dc "$1" >"$2/$module_name" ;;
    *) cp "$1" "$2/" ;;
  esac
}

# lane_add_modules INITRAMFS FOLDER MODULE...: each MODULE (a path below
# FOLDER without .ko), plain or compressed, into the initramfs's
# lib/modules; one that is missing skips the lane.
lane_add_modules() {
  local initramfs="$1" folder="$2" m ko z
  shift 2
  for m in "$@"; do
    ko="$folder/$m.ko"
    for z in "" .xz .zst .gz; do
      if [[ -f "$ko$z" ]]; then
        lane_copy_module "$ko$z" "$initramfs/lib/modules"
        continue 2
      fi
    done
    lane_skip "kernel module $m not found under $folder"
  done
}

# lane_pack_initramfs DIR FILE: DIR as a gzip-compressed cpio archive.
lane_pack_initramfs() {
  (cd "$1" && find . | cpio -o -H newc --quiet | gzip -1 >"$2")
}

# lane_stop: ends what lane_track recorded (the EXIT trap while a guest
# runs).
lane_pids=()
lane_stop() {
  ((${#lane_pids[@]} == 0)) || kill "${lane_pids[@]}" 2>/dev/null || true
}
# lane_track PID: a background process that ends with the script.
lane_track() {
  lane_pids+=("$1")
  trap lane_stop EXIT
}

# lane_start_simboard SIMBOARD SOCKET LOG SECONDS: the board simulator in
# the background on SOCKET, ending by itself after SECONDS; sets sim_pid.
# Waits up to five seconds for the socket.
lane_start_simboard() {
  "$1" --socket "$2" --timeout "$4" >"$3" 2>&1 &
  sim_pid=$!
  lane_track "$sim_pid"
  for _ in $(seq 1 100); do
    [[ -S "$2" ]] && break
    sleep 0.05
  done
  [[ -S "$2" ]] || { echo "simulator did not start:"; tail -n 20 "$3"; exit 1; }
}

# qemu's arguments for the emulated PC with its small BIOS, and for the
# simulated board behind a qemu-xhci controller on a usb-redir device.
lane_qemu_pc=(-accel tcg -bios /usr/share/qemu/qboot.rom)
# lane_qemu_board SOCKET: sets lane_board_args.
lane_qemu_board() {
  # shellcheck disable=SC2054
  lane_board_args=(-device qemu-xhci,id=xhci
    -chardev "socket,id=simboard,path=$1"
    -device usb-redir,chardev=simboard,bus=xhci.0)
}

# lane_run_guest SECONDS CONSOLE SOCKET KERNEL INITRD QEMU_LOG [QEMU_ARG...]:
# boots the guest and waits for it to power off, at most SECONDS. Sets
# qemu_rc (124: time-out) and boot_start.
lane_run_guest() {
  local seconds="$1" console="$2" sock="$3" image="$4" initrd="$5" log="$6"
  shift 6
  lane_qemu_board "$sock"
  boot_start=$SECONDS
  set +e
  timeout --kill-after=10 "$seconds" qemu-system-x86_64 "${lane_qemu_pc[@]}" \
    -m 512 -smp 1 -nographic -no-reboot -nodefaults -serial "file:$console" -display none \
    "$@" \
    -kernel "$image" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=4 panic=-1" \
    "${lane_board_args[@]}" >"$log" 2>&1
  qemu_rc=$?
  set -e
}

# lane_console FILE: the serial console's text without its carriage returns.
lane_console() {
  tr -d '\r' <"$1"
}

# lane_report TITLE CONSOLE SIMLOG SIM_LINES QEMU_LOG [PATTERN]: the guest's
# own lines from the console (KERNEL-LANE notes, checks, PATTERN's lines),
# the simulator log's last SIM_LINES lines and the times; exits 1 if qemu
# did not end normally.
lane_report() {
  lane_console "$2" | grep -E "^(KERNEL-LANE|ok |FAIL|note:|-- |  \|${6:+|$6})" || true
  echo "-- simulator:"
  tail -n "$4" "$3"
  echo "== $1: guest run $((SECONDS - boot_start)) s, lane $((SECONDS - start)) s"
  if [[ $qemu_rc -ne 0 ]]; then
    echo "qemu ended with status $qemu_rc (124: time-out)"
    tail -n 5 "$5"
    exit 1
  fi
}

# lane_verdict CONSOLE NAME: a guest program's closing "NAME: N passed,
# M failed" line (the last one), or nothing.
lane_verdict() {
  lane_console "$1" | grep -E "^$2: [0-9]+ passed, [0-9]+ failed" | tail -n 1 || true
}
