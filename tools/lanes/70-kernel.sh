# Kernel lane: the capture path against a real Linux kernel, then the whole
# viewer on it. The simulated board is served as a USB device over usbredir
# to a qemu guest whose initramfs runs the statically linked guest program,
# then to one that runs build/rpi_quillon_view from the host's root with a
# display, a sound card and a keyboard (tests/kernel/run.sh).
source "$(dirname "$0")/lib.sh"
echo "== kernel lane"
if ! qv_need_packages qemu-system-x86 busybox-static linux-image-amd64 libusbredirparser-dev cpio kmod; then
  qv_skip_lane kernel "could not install qemu, busybox-static, the kernel image, libusbredirparser or kmod"
fi
bash "$QV_ROOT/tests/kernel/run.sh"
