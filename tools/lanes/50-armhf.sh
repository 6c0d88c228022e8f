# Cross lane: builds the viewer, libcapusb.so, the simulator and the tests
# for the 32-bit target (armhf: Raspberry Pi OS 32-bit, every Pi) in
# build-armhf/, and runs the tests under qemu-user (tools/lanes/cross.sh
# says which folders).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cross.sh"
echo "== armhf lane"
qv_enable_architecture armhf || exit 1
qv_need_packages gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf qemu-user-static googletest file \
  libgtest-dev:armhf libgmock-dev:armhf \
  libegl-dev:armhf libgles-dev:armhf libasound2-dev:armhf libx11-dev:armhf libpng-dev:armhf \
  libfreetype-dev:armhf libdrm-dev:armhf libgbm-dev:armhf libyuv-dev:armhf
qv_cross_lane build-armhf toolchain-armhf.cmake "ELF 32-bit*ARM*"
