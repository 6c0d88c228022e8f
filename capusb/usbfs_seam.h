// The one seam where the capture-device library meets the kernel.
//
// Every usbfs ioctl of the library and of the viewer's capture loop goes
// through usbfs_ioctl(); the device search walks the two roots returned by
// usbfs_root(). The defaults are the real ones (::ioctl, "/dev/bus/usb" and
// "/proc/bus/usb"); the board simulator replaces both in tests and in the
// demo. Nothing else differs between production and tests: device files are
// opened, read and closed with the ordinary calls.
#pragma once

// Contract of a backend: the same as ioctl(2) on a usbfs device file. It
// returns the request's result (>= 0) on success and -1 with errno set on
// failure. USBDEVFS_REAPURB blocks until a transfer completes, or fails
// (ENODEV) once the device is gone; a transfer cancelled by a release of its
// interface is still reaped, with a negative status.
using UsbfsIoctlFn = int (*)(int fd, unsigned long request, void* arg);

// Issues a usbfs request through the current backend, retrying on EINTR.
int usbfs_ioctl(int fd, unsigned long request, void* arg);

// Replaces the backend; nullptr restores ::ioctl.
void usbfs_set_backend(UsbfsIoctlFn fn);

// The backend in use, so a simulator can wrap another one (fault injection
// in front of the device model).
UsbfsIoctlFn usbfs_get_backend();

// The two search roots, in search order (index 0 or 1).
const char* usbfs_root(int index);

// Replaces the roots; nullptr restores the defaults.
void usbfs_set_roots(const char* first, const char* second);
