# Cross build for the target, a 32-bit Raspberry Pi (armhf), with Debian's
# cross compilers (gcc-arm-linux-gnueabihf, g++-arm-linux-gnueabihf) and the
# target's libraries from Debian multiarch (packages ending in :armhf, which
# install into /usr/lib/arm-linux-gnueabihf).
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Target programs run on this machine through qemu-user (qemu-arm-static),
# with the armhf runtime as its library root; CTest, the test discovery and
# build steps that run a target program use it through
# CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(QV_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${QV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_CROSS_TRIPLE})

# Libraries and headers come from the cross runtime (/usr/arm-linux-gnueabihf)
# and from the multiarch folders under /usr; programs (host tools) only from
# the host. The multiarch library folder keeps the search away from the
# host's x86-64 libraries in /usr/lib/x86_64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE ${QV_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "pkg-config for the target")

# The Pi's Armv7 baseline with VFPv3-D16 and hard-float calls, as Debian's
# armhf port is built. -Wno-psabi: GCC notes on every std::map of 64-bit
# keys that the argument passing of such iterators changed in GCC 7.1, which
# concerns only code mixed with objects of GCC 6 or older.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -Wno-psabi")

# The runtime the emulated programs load: the multiarch armhf runtime
# (libc6:armhf and the libraries above, installed with the -dev packages)
# when it is there, else the cross toolchain's copy. Not a mix of both: the
# cross toolchain's glibc may be an older build than libc6:armhf, and a
# loader of one build with the C library of another crashes.
if(EXISTS /lib/ld-linux-armhf.so.3)
  set(QV_ARMHF_RUNTIME_ROOT / CACHE PATH "library root of the emulated target programs")
else()
  set(QV_ARMHF_RUNTIME_ROOT /usr/${QV_CROSS_TRIPLE} CACHE PATH "library root of the emulated target programs")
endif()
find_program(QV_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(QV_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_QEMU_ARM};-L;${QV_ARMHF_RUNTIME_ROOT})
endif()
