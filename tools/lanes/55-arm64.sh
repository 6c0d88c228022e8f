# Cross lane for the 64-bit target (arm64: Raspberry Pi OS 64-bit on a Pi 3,
# 4 or 5): the same build and test folders as the armhf lane, in
# build-arm64/, under qemu-user (tools/lanes/cross.sh).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cross.sh"
echo "== arm64 lane"
qv_cross_packages arm64 aarch64-linux-gnu || exit 1
qv_cross_lane build-arm64 toolchain-arm64.cmake "ELF 64-bit*ARM aarch64*"
