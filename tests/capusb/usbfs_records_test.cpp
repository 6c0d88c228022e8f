// The usbfs records as this build's word size has them. A 32-bit process
// (the target) hands the kernel the 32-bit layouts, which a 32-bit kernel
// and a 64-bit kernel's compat layer both expect; each request number
// carries the size of its record, so a record of the wrong layout is
// refused with ENOTTY instead of being read wrongly.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstddef>

namespace {

constexpr bool kWord32 = sizeof(void*) == 4;

static_assert(sizeof(usbdevfs_ctrltransfer) == (kWord32 ? 16 : 24));
static_assert(offsetof(usbdevfs_ctrltransfer, data) == (kWord32 ? 12 : 16));
static_assert(sizeof(usbdevfs_bulktransfer) == (kWord32 ? 16 : 24));
static_assert(offsetof(usbdevfs_bulktransfer, data) == (kWord32 ? 12 : 16));
static_assert(sizeof(usbdevfs_urb) == (kWord32 ? 44 : 56));
static_assert(offsetof(usbdevfs_urb, buffer) == (kWord32 ? 12 : 16));
static_assert(offsetof(usbdevfs_urb, usercontext) == (kWord32 ? 40 : 48));
static_assert(sizeof(usbdevfs_ioctl) == (kWord32 ? 12 : 16));

static_assert(_IOC_SIZE(USBDEVFS_CONTROL) == sizeof(usbdevfs_ctrltransfer));
static_assert(_IOC_SIZE(USBDEVFS_BULK) == sizeof(usbdevfs_bulktransfer));
static_assert(_IOC_SIZE(USBDEVFS_SUBMITURB) == sizeof(usbdevfs_urb));
static_assert(_IOC_SIZE(USBDEVFS_REAPURB) == sizeof(void*));
static_assert(_IOC_SIZE(USBDEVFS_IOCTL) == sizeof(usbdevfs_ioctl));

}  // namespace
