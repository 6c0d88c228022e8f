# The part of the two ARM cross builds (toolchain-armhf.cmake,
# toolchain-arm64.cmake) that is the same for both. The including file sets
# CMAKE_SYSTEM_PROCESSOR, QV_CROSS_TRIPLE (the cross compilers' prefix and
# Debian's multiarch name), QV_TARGET_LOADER (the target's dynamic loader
# under /lib) and QV_QEMU_NAME (the qemu-user program that runs it), and
# its compiler flags.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_CROSS_TRIPLE})

# Libraries and headers come from the cross runtime (/usr/<triple>) and
# from the multiarch folders under /usr; programs (host tools) only from
# the host. The multiarch library folder keeps the search away from the
# host's x86-64 libraries in /usr/lib/x86_64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE ${QV_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "pkg-config for the target")

# The runtime the emulated programs load: the multiarch runtime (libc6 of
# the target architecture and the libraries above, installed with the -dev
# packages) when it is there, else the cross toolchain's copy. Not a mix of
# both: the cross toolchain's glibc may be an older build than the multiarch
# one, and a loader of one build with the C library of another crashes.
if(EXISTS /lib/${QV_TARGET_LOADER})
  set(QV_TARGET_RUNTIME_ROOT / CACHE PATH "library root of the emulated target programs")
else()
  set(QV_TARGET_RUNTIME_ROOT /usr/${QV_CROSS_TRIPLE} CACHE PATH "library root of the emulated target programs")
endif()
find_program(QV_QEMU_USER NAMES ${QV_QEMU_NAME}-static ${QV_QEMU_NAME})
if(QV_QEMU_USER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_QEMU_USER};-L;${QV_TARGET_RUNTIME_ROOT})
endif()
