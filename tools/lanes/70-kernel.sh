# Kernel lane: the capture path against a real Linux kernel. The simulated
# board is served as a USB device over usbredir to a qemu guest whose
# initramfs runs the statically linked guest program (tests/kernel/run.sh).
source "$(dirname "$0")/lib.sh"
echo "== kernel lane"
if ! qv_need_packages qemu-system-x86 busybox-static linux-image-amd64 libusbredirparser-dev cpio; then
  echo "kernel lane skipped: could not install qemu, busybox-static, the kernel image or libusbredirparser"
  exit 0
fi
bash "$QV_ROOT/tests/kernel/run.sh"
