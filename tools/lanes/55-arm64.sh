# Cross lane for the 64-bit target (arm64: Raspberry Pi OS 64-bit on a Pi 3,
# 4 or 5): the same build and test folders as the armhf lane, in
# build-arm64/, under qemu-user (tools/lanes/cross.sh).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/cross.sh"
echo "== arm64 lane"
qv_enable_architecture arm64 || exit 1
qv_need_packages gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user-static googletest file \
  libgtest-dev:arm64 libgmock-dev:arm64 \
  libegl-dev:arm64 libgles-dev:arm64 libasound2-dev:arm64 libx11-dev:arm64 libpng-dev:arm64 \
  libfreetype-dev:arm64 libdrm-dev:arm64 libgbm-dev:arm64 libyuv-dev:arm64
qv_cross_lane build-arm64 toolchain-arm64.cmake "ELF 64-bit*ARM aarch64*"
