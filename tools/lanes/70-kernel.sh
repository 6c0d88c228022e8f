# Kernel lane: the capture path against a real Linux kernel, then the whole
# viewer on it. The simulated board is served as a USB device over usbredir
# to a qemu guest whose initramfs runs the statically linked guest program,
# then to one that runs build/rpi_quillon_view from the host's root with a
# display, a sound card and a keyboard (tests/kernel/run.sh); then the guest
# programs again as 32-bit x86 programs under the same 64-bit kernel, with
# the keyboard guest typed on (tests/kernel/run32.sh).
source "$(dirname "$0")/lib.sh"
echo "== kernel lane"
if ! qv_need_packages qemu-system-x86 busybox-static linux-image-amd64 libusbredirparser-dev cpio kmod; then
  qv_skip_lane kernel "could not install qemu, busybox-static, the kernel image, libusbredirparser or kmod"
fi
bash "$QV_ROOT/tests/kernel/run.sh"

# The 32-bit build: Debian's i686 cross compilers, and the tree's configure
# needs the i386 forms of the host tools' libraries (multiarch).
if ! qv_enable_architecture i386 ||
   ! qv_need_packages gcc-i686-linux-gnu g++-i686-linux-gnu python3 \
       libpng-dev:i386 libfreetype-dev:i386 libyuv-dev:i386 libusbredirparser-dev:i386; then
  qv_skip_lane "kernel (32-bit)" "could not install the i686 cross compilers or the i386 libraries"
fi
bash "$QV_ROOT/tests/kernel/run32.sh"
