// Default backend and roots of the usbfs seam.
#include "capusb/usbfs_seam.h"

#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>

namespace {

// Holds the replaceable ioctl backend and two search roots in atomics, which the setters swap and
// later calls load afresh.
int real_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

std::atomic<UsbfsIoctlFn> g_backend{real_ioctl};
std::atomic<const char*> g_roots[2] = {"/dev/bus/usb", "/proc/bus/usb"};

}  // namespace

int usbfs_ioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    // Loaded again on each retry, so a backend swapped in meanwhile takes over.
    rc = g_backend.load()(fd, request, arg);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

void usbfs_set_backend(UsbfsIoctlFn fn) { g_backend = fn ? fn : real_ioctl; }

UsbfsIoctlFn usbfs_get_backend() { return g_backend.load(); }

const char* usbfs_root(int index) { return g_roots[index == 0 ? 0 : 1].load(); }

// Keeps the pointers without copying, so the strings must outlive their use as roots.
void usbfs_set_roots(const char* first, const char* second) {
  g_roots[0] = first ? first : "/dev/bus/usb";
  g_roots[1] = second ? second : "/proc/bus/usb";
}
