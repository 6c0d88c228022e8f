# Cross build for the 64-bit target: a Raspberry Pi 3, 4 or 5 running the
# 64-bit Raspberry Pi OS (arm64), with Debian's cross compilers
# (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu) and the target's libraries
# from Debian multiarch (packages ending in :arm64, which install into
# /usr/lib/aarch64-linux-gnu).
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
#
# Target programs run on this machine through qemu-user (qemu-aarch64-static),
# with the arm64 runtime as its library root, through
# CMAKE_CROSSCOMPILING_EMULATOR (CTest, test discovery, build steps).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QV_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_CROSS_TRIPLE})

# As for armhf: libraries and headers from the cross runtime and the
# multiarch folders, programs only from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE ${QV_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "pkg-config for the target")

# Debian's arm64 baseline (Armv8-A) runs on the Pi 3's Cortex-A53 and every
# later Pi. -Wno-psabi: GCC notes ABI changes of old compiler versions on
# some aggregates, which concern only code mixed with such objects.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The runtime the emulated programs load: the multiarch arm64 runtime
# (libc6:arm64, installed with the -dev packages) when it is there, else the
# cross toolchain's copy; never a mix of both.
if(EXISTS /lib/ld-linux-aarch64.so.1)
  set(QV_ARM64_RUNTIME_ROOT / CACHE PATH "library root of the emulated target programs")
else()
  set(QV_ARM64_RUNTIME_ROOT /usr/${QV_CROSS_TRIPLE} CACHE PATH "library root of the emulated target programs")
endif()
find_program(QV_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(QV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_QEMU_AARCH64};-L;${QV_ARM64_RUNTIME_ROOT})
endif()
