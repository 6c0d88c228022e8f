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
# CMAKE_CROSSCOMPILING_EMULATOR (cross-arm.cmake).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QV_CROSS_TRIPLE arm-linux-gnueabihf)
set(QV_TARGET_LOADER ld-linux-armhf.so.3)
set(QV_QEMU_NAME qemu-arm)

# The Pi's Armv7 baseline with VFPv3-D16 and hard-float calls, as Debian's
# armhf port is built. -Wno-psabi: GCC notes on every std::map of 64-bit
# keys that the argument passing of such iterators changed in GCC 7.1, which
# concerns only code mixed with objects of GCC 6 or older.
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -Wno-psabi")

include(${CMAKE_CURRENT_LIST_DIR}/cross-arm.cmake)
