# Shared by the cross lanes (50-armhf.sh, 55-arm64.sh): builds the viewer,
# libcapusb.so, the simulator and the tests for the target, checks what was
# built, and runs the tests under qemu-user. Every test folder runs except display/, whose tests need a GL
# driver (the target's Mesa under emulation is out of reach of the CI
# budget), and e2e/, whose whole-viewer runs wait with bounds made for a
# native build; the audio tests play into ALSA's null device, which the
# target's runtime provides. Sourced after lib.sh.

# qv_cross_packages ARCH TRIPLE: the Debian architecture ARCH enabled, the
# cross compilers of TRIPLE, qemu-user and the target's libraries the build
# links (multiarch packages of ARCH) installed.
qv_cross_packages() {
  local arch="$1" triple="$2"
  qv_enable_architecture "$arch" || return 1
  qv_need_packages "gcc-$triple" "g++-$triple" qemu-user-static googletest file \
    "libgtest-dev:$arch" "libgmock-dev:$arch" \
    "libegl-dev:$arch" "libgles-dev:$arch" "libasound2-dev:$arch" "libx11-dev:$arch" "libpng-dev:$arch" \
    "libfreetype-dev:$arch" "libdrm-dev:$arch" "libgbm-dev:$arch" "libyuv-dev:$arch"
}

# qv_cross_lane DIR TOOLCHAIN ELF_PATTERN: builds and runs the lane in DIR
# (under the root) with cmake/TOOLCHAIN; the programs must match the glob
# ELF_PATTERN in the words of file(1).
qv_cross_lane() {
  local dir="$1" toolchain="$2" elf_pattern="$3"
  # Optimised as the native build, without its debug information: the lane
  # only runs the tests, and the debug information of the test programs
  # (GoogleTest's templates) costs about a third of their compile time.
  cmake -S "$QV_ROOT" -B "$QV_ROOT/$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$QV_ROOT/cmake/$toolchain" -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null

  # Only what the lane runs: the programs, the library, the simulator and
  # the test programs of the selected folders.
  local targets=(rpi_quillon_view qv_sim) labels=() folder name help
  # Read whole first: grep -q leaving early would end the listing with
  # SIGPIPE, which pipefail turns into "no such target".
  help="$(cmake --build "$QV_ROOT/$dir" --target help)"
  if grep -q '^capusb:' <<<"$help"; then
    targets+=(capusb)
  fi
  for folder in "$QV_ROOT"/tests/*/; do
    name="$(basename "$folder")"
    [[ $name == support || $name == display || $name == e2e ]] && continue
    compgen -G "$folder*_test.cpp" >/dev/null || continue
    labels+=("$name")
    # Every test program of the folder: test_<folder> and the programs of
    # their own beside it (test_<folder>_...).
    while read -r target; do
      targets+=("$target")
    done < <(sed -n "s/^\(test_${name}[A-Za-z0-9_]*\): .*/\1/p" <<<"$help")
  done
  cmake --build "$QV_ROOT/$dir" -j "$QV_JOBS" --target "${targets[@]}"

  # The target's binaries, not the build host's.
  local binary description
  for binary in rpi_quillon_view libcapusb.so; do
    [[ -e $QV_ROOT/$dir/$binary ]] || continue
    description="$(file -bL "$QV_ROOT/$dir/$binary")"
    echo "$binary: $description"
    # shellcheck disable=SC2053 # a glob on purpose
    if [[ $description != $elf_pattern ]]; then
      echo "$dir/$binary is not a target binary ($elf_pattern)" >&2
      exit 1
    fi
  done

  # The library needs nothing but the C runtime on the target too (helpers
  # such as 64-bit division and unwinding come from libgcc, linked in).
  if [[ -e $QV_ROOT/$dir/libcapusb.so ]]; then
    local needed
    needed="$(readelf -d "$QV_ROOT/$dir/libcapusb.so" | awk '/NEEDED/ {print $NF}' | tr -d '[]')"
    if [[ $needed != "libc.so.6" ]]; then
      echo "$dir/libcapusb.so needs more than the C runtime: $needed" >&2
      exit 1
    fi
  fi

  local label_regex
  label_regex="^($(IFS='|'; echo "${labels[*]}"))\$"
  qv_ctest "$dir" -L "$label_regex"
  if [[ " ${targets[*]} " == *" test_capusb_library_table "* ]]; then
    qv_ctest "$dir" -R '^LibraryResourceTable\.'
  fi
}
