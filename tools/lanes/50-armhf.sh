# Cross lane: builds the viewer, libcapusb.so, the simulator and the tests
# for the 32-bit target (armhf: Raspberry Pi OS 32-bit, every Pi) in
# build-armhf/, and runs the tests under qemu-user (tools/lanes/cross.sh
# says which folders).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cross.sh"
echo "== armhf lane"
qv_cross_packages armhf arm-linux-gnueabihf || exit 1
qv_cross_lane build-armhf toolchain-armhf.cmake "ELF 32-bit*ARM*"
