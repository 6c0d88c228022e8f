# Cross build for the 64-bit target: a Raspberry Pi 3, 4 or 5 running the
# 64-bit Raspberry Pi OS (arm64), with Debian's cross compilers
# (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu) and the target's libraries
# from Debian multiarch (packages ending in :arm64, which install into
# /usr/lib/aarch64-linux-gnu).
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
#
# Target programs run on this machine through qemu-user (qemu-aarch64-static),
# with the arm64 runtime as its library root (cross-arm.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QV_CROSS_TRIPLE aarch64-linux-gnu)
set(QV_TARGET_LOADER ld-linux-aarch64.so.1)
set(QV_QEMU_NAME qemu-aarch64)

# Debian's arm64 baseline (Armv8-A) runs on the Pi 3's Cortex-A53 and every
# later Pi. -Wno-psabi: GCC notes ABI changes of old compiler versions on
# some aggregates, which concern only code mixed with such objects.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

include(${CMAKE_CURRENT_LIST_DIR}/cross-arm.cmake)
