# Kernel lane: the capture path against a real Linux kernel. The simulated
# board is served as a USB device over usbredir to a qemu guest whose
# initramfs runs the statically linked guest program (tests/kernel/run.sh).
source "$(dirname "$0")/lib.sh"
echo "== kernel lane"
if ! qv_need_packages qemu-system-x86 busybox-static linux-image-amd64 libusbredirparser-dev cpio; then
  qv_skip_lane kernel "could not install qemu, busybox-static, the kernel image or libusbredirparser"
fi
bash "$QV_ROOT/tests/kernel/run.sh"
