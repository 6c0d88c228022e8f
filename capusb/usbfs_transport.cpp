// USB device-file transport over Linux usbfs: device search on the usbfs
// roots, open with configuration and interface claim, kernel-driver detach,
// control and bulk transfers. Every request goes through usbfs_ioctl() so
// the board simulator can stand in for the kernel.
#include "capusb/usbfs_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capusb/usbfs_seam.h"

namespace {

// The only configuration and interface the board ever uses.
constexpr unsigned kConfiguration = 1;
constexpr unsigned kInterface = 0;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirOwner = std::unique_ptr<DIR, DirCloser>;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// usbfs names bus folders and device files with exactly three decimal
// digits ("001"); anything else in a root is not a device.
bool is_three_digits(const char* name) {
  for (int i = 0; i < 3; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return name[3] == '\0';
}

bool is_directory_entry(DIR* parent, const dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  // Some file systems do not fill d_type; ask the inode then.
  if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return false;
  struct stat st;
  return fstatat(dirfd(parent), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Reads the start of a device file: the 18-byte device descriptor comes
// first. At most 17 bytes are needed; fewer than 12 cannot hold the ids.
bool descriptor_matches(int bus_fd, const char* name, const UsbIdentity& identity) {
  FdCloser file{openat(bus_fd, name, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return false;
  uint8_t head[17];
  size_t got = 0;
  while (got < sizeof(head)) {
    ssize_t n = read(file.fd, head + got, sizeof(head) - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got >= 12 && std::memcmp(head + 8, identity.bytes, 4) == 0;
}

int search_root(const char* root, const UsbIdentity& identity, char* path) {
  DirOwner root_dir(opendir(root));
  if (!root_dir) return 0;
  // The walk opens every name relative to the open root and bus folders, so
  // the process's working directory (where the viewer keeps its settings
  // file) is never touched.
  while (const dirent* bus = readdir(root_dir.get())) {
    if (!is_three_digits(bus->d_name) || !is_directory_entry(root_dir.get(), bus)) continue;
    int bus_fd = openat(dirfd(root_dir.get()), bus->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (bus_fd < 0) continue;
    DirOwner bus_dir(fdopendir(bus_fd));
    if (!bus_dir) {
      close(bus_fd);
      continue;
    }
    while (const dirent* dev = readdir(bus_dir.get())) {
      if (!is_three_digits(dev->d_name)) continue;
      if (!descriptor_matches(dirfd(bus_dir.get()), dev->d_name, identity)) continue;
      snprintf(path, kUsbPathSize, "%s/%s/%s", root, bus->d_name, dev->d_name);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int find_device(const UsbIdentity& identity, char path[kUsbPathSize]) {
  for (int index = 0; index < 2; ++index) {
    if (search_root(usbfs_root(index), identity, path)) return 1;
  }
  return 0;
}

int32_t open_device(const UsbIdentity& identity) {
  char path[kUsbPathSize];
  if (!find_device(identity, path)) return 0;

  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd <= 0) {
    int saved = errno;
    // Descriptor 0 cannot serve as a handle (0 means none); do not leak it.
    if (fd == 0) close(fd);
    errno = saved;
    perror("ERR: open_device open()");
    return 0;
  }

  unsigned configuration = kConfiguration;
  if (usbfs_ioctl(fd, USBDEVFS_SETCONFIGURATION, &configuration) < 0) {
    // A kernel driver bound to the interface makes usbfs refuse the
    // configuration request; unbind it and ask again.
    detach_device(fd);
    if (usbfs_ioctl(fd, USBDEVFS_SETCONFIGURATION, &configuration) < 0) {
      perror("ERR: open_device SETCONFIGURATION");
      close(fd);
      return 0;
    }
  }

  unsigned interface = kInterface;
  if (usbfs_ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) < 0) {
    detach_device(fd);
    if (usbfs_ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) < 0) {
      perror("ERR: open_device CLAIMINTERFACE");
      close(fd);
      return 0;
    }
  }
  return fd;
}

int detach_device(int32_t handle) {
  usbdevfs_getdriver driver{};
  driver.interface = kInterface;
  if (usbfs_ioctl(handle, USBDEVFS_GETDRIVER, &driver) == 0) {
    driver.driver[sizeof(driver.driver) - 1] = '\0';
    // Held by usbfs (this or another process): nothing to disconnect, and
    // disconnecting another usbfs user is not ours to do.
    if (std::strcmp(driver.driver, "usbfs") == 0) return 1;
  }
  usbdevfs_ioctl command{};
  command.ifno = kInterface;
  command.ioctl_code = USBDEVFS_DISCONNECT;
  command.data = nullptr;
  if (usbfs_ioctl(handle, USBDEVFS_IOCTL, &command) != 0) {
    perror("ERR: detach device ");
    return 0;
  }
  return 1;
}

int close_device(int32_t handle) {
  unsigned interface = kInterface;
  if (usbfs_ioctl(handle, USBDEVFS_RELEASEINTERFACE, &interface) < 0) {
    perror("ERR: USB_FS_RELEASEINTERFACE");
  }
  close(handle);
  return 1;
}

int ctrl_transfer(int32_t handle, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                  void* data, uint16_t length, uint32_t timeout_ms) {
  usbdevfs_ctrltransfer transfer{};
  transfer.bRequestType = request_type;
  transfer.bRequest = request;
  transfer.wValue = value;
  transfer.wIndex = index;
  transfer.wLength = length;
  transfer.timeout = timeout_ms;
  transfer.data = data;
  if (usbfs_ioctl(handle, USBDEVFS_CONTROL, &transfer) < 0) {
    perror("ERR: ctrl_transfer");
    return 0;
  }
  return 1;
}

int32_t bulk_write(int32_t handle, uint32_t endpoint, const void* data, int32_t length, uint32_t timeout_ms) {
  usbdevfs_bulktransfer transfer{};
  transfer.ep = endpoint & 0x7F;
  transfer.len = static_cast<unsigned>(length);
  transfer.timeout = timeout_ms;
  // usbfs only reads from the buffer of an OUT transfer.
  transfer.data = const_cast<void*>(data);
  int rc = usbfs_ioctl(handle, USBDEVFS_BULK, &transfer);
  if (rc < 0) {
    perror("ERR: bulk_write");
    return 0;
  }
  return rc;
}

int32_t bulk_read(int32_t handle, uint32_t endpoint, void* data, int32_t length, uint32_t timeout_ms) {
  usbdevfs_bulktransfer transfer{};
  transfer.ep = endpoint | 0x80;
  transfer.len = static_cast<unsigned>(length);
  transfer.timeout = timeout_ms;
  transfer.data = data;
  int rc = usbfs_ioctl(handle, USBDEVFS_BULK, &transfer);
  if (rc < 0) {
    int saved = errno;
    printf("ERR ep=%X: ", endpoint);
    // The prefix and the perror text go to different streams; flush so a
    // terminal shows them in order.
    fflush(stdout);
    errno = saved;
    perror("bulk_read");
    return 0;
  }
  return rc;
}
