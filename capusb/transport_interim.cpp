// Interim bulk transfers until the transport lands (removed on merge).
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <cstdio>

#include "capusb/usbfs_seam.h"
#include "capusb/usbfs_transport.h"

// Each call issues one blocking USBDEVFS_BULK request through usbfs_ioctl() and turns a failure
// into 0, so the return value alone does not separate an error from an empty transfer.
int32_t bulk_write(int32_t handle, uint32_t endpoint, const void* data, int32_t length,
                   uint32_t timeout_ms) {
  usbdevfs_bulktransfer bt{};
  // Bit 7 of an endpoint address is the direction; clearing it forces OUT, so 0x86 becomes 0x06.
  bt.ep = endpoint & 0x7F;
  bt.len = static_cast<unsigned>(length);
  bt.timeout = timeout_ms;
  bt.data = const_cast<void*>(data);
  int rc = usbfs_ioctl(handle, USBDEVFS_BULK, &bt);
  if (rc < 0) {
    perror("ERR: bulk_write");
    return 0;
  }
  return rc;
}

int32_t bulk_read(int32_t handle, uint32_t endpoint, void* data, int32_t length,
                  uint32_t timeout_ms) {
  usbdevfs_bulktransfer bt{};
  // Setting bit 7 forces IN, so 0x06 becomes 0x86.
  bt.ep = endpoint | 0x80;
  bt.len = static_cast<unsigned>(length);
  bt.timeout = timeout_ms;
  bt.data = data;
  int rc = usbfs_ioctl(handle, USBDEVFS_BULK, &bt);
  if (rc < 0) {
    printf("ERR ep=%X: ", endpoint);
    perror("bulk_read");
    return 0;
  }
  return rc;
}
