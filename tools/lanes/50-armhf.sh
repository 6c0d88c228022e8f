# Cross lane: builds the viewer, libcapusb.so, the simulator and the tests
# for the target (32-bit ARM, armhf) in build-armhf/, and runs the tests
# under qemu-user. Every test folder runs except display/, whose tests need
# a GL driver (the target's Mesa under emulation is out of reach of the CI
# budget), and e2e/, whose whole-viewer runs wait with bounds made for a
# native build; the audio tests play into ALSA's null device, which the
# armhf runtime provides.
source "$(dirname "$0")/lib.sh"
echo "== armhf lane"

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "the armhf architecture is not enabled (dpkg --add-architecture armhf); run as root" >&2
    exit 1
  fi
  dpkg --add-architecture armhf
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  export QV_APT_UPDATED=1
fi
qv_need_packages gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf qemu-user-static googletest file \
  libegl-dev:armhf libgles-dev:armhf libasound2-dev:armhf libx11-dev:armhf libpng-dev:armhf \
  libfreetype-dev:armhf libdrm-dev:armhf libgbm-dev:armhf libyuv-dev:armhf

dir=build-armhf
cmake -S "$QV_ROOT" -B "$QV_ROOT/$dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$QV_ROOT/cmake/toolchain-armhf.cmake" -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF >/dev/null

# Only what the lane runs: the programs, the library, the simulator and the
# test programs of the selected folders.
targets=(rpi_quillon_view qv_sim)
if cmake --build "$QV_ROOT/$dir" --target help | grep -q '^capusb:'; then
  targets+=(capusb)
fi
labels=()
for folder in "$QV_ROOT"/tests/*/; do
  name="$(basename "$folder")"
  [[ $name == support || $name == display || $name == e2e ]] && continue
  compgen -G "$folder*_test.cpp" >/dev/null || continue
  targets+=("test_$name")
  labels+=("$name")
done
# The library build's resource table has a test program of its own.
if [[ -d $QV_ROOT/tests/capusb ]] && grep -q test_capusb_library_table "$QV_ROOT/tests/capusb/CMakeLists.txt"; then
  targets+=(test_capusb_library_table)
fi
cmake --build "$QV_ROOT/$dir" -j "$QV_JOBS" --target "${targets[@]}"

# The target's binaries, not the build host's.
for binary in rpi_quillon_view libcapusb.so; do
  [[ -e $QV_ROOT/$dir/$binary ]] || continue
  description="$(file -bL "$QV_ROOT/$dir/$binary")"
  echo "$binary: $description"
  if [[ $description != *"ELF 32-bit"*"ARM"* ]]; then
    echo "$dir/$binary is not a 32-bit ARM binary" >&2
    exit 1
  fi
done

# The library needs nothing but the C runtime on the target too (the
# helpers for 64-bit division and unwinding come from libgcc, linked in).
if [[ -e $QV_ROOT/$dir/libcapusb.so ]]; then
  needed="$(readelf -d "$QV_ROOT/$dir/libcapusb.so" | awk '/NEEDED/ {print $NF}' | tr -d '[]')"
  if [[ $needed != "libc.so.6" ]]; then
    echo "$dir/libcapusb.so needs more than the C runtime: $needed" >&2
    exit 1
  fi
fi

label_regex="^($(IFS='|'; echo "${labels[*]}"))\$"
qv_ctest "$dir" -L "$label_regex"
if [[ " ${targets[*]} " == *" test_capusb_library_table "* ]]; then
  qv_ctest "$dir" -R '^LibraryResourceTable\.'
fi
