# Build of the kernel lane's guest programs as 32-bit x86 programs, run
# under the lane's 64-bit guest kernel through its 32-bit compatibility
# layer (usbfs, input events), as a 32-bit Raspberry Pi OS runs on the
# 64-bit kernel of a Pi 3, 4 or 5. Debian's i686 cross compilers
# (gcc-i686-linux-gnu, g++-i686-linux-gnu) stand in for "gcc -m32": the
# multilib packages cannot be installed beside the ARM cross compilers the
# armhf and arm64 lanes use (Debian marks them as conflicting).
#
#   cmake -S . -B build-kernel32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686.cmake -DQV_KERNEL_LANE=ON
#
# Configuring the whole tree also finds the host tools' libraries for the
# target (libpng-dev:i386, libfreetype-dev:i386, libusbredirparser-dev:i386
# through multiarch); only the guest programs are built.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QV_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_C_COMPILER ${QV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_CROSS_TRIPLE}-g++)
# Debian's multiarch name of the architecture differs from the triple.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The host's pkg-config, looking only at the i386 multiarch files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The guest programs are static and run only in the lane's virtual machine:
# no emulator for this machine (whose kernel may lack 32-bit support).
