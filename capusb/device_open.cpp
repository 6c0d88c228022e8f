// Device open and FX2 firmware boot: opens the running board, or loads the
// firmware into a bare FX2's RAM with the chip's load request and waits for
// the board to come back under the running identity. Keeps the library's
// current device.
#include "capusb/device_open.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <time.h>

#include <atomic>
#include <cstdio>

#include "capusb/resources.h"
#include "capusb/stop_hook.h"
#include "capusb/usbfs_seam.h"
#include "capusb/usbfs_transport.h"
#include "include/capusb.h"

namespace {

// The current device. Written by the thread that opens or closes the board;
// read by the capture loop around each stream wait while main may close the
// board at exit, hence atomic.
std::atomic<int32_t> g_current_device{0};

// The firmware area the image is unpacked into.
uint8_t g_firmware_area[kFirmwareAreaSize];

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kTenthNs = kNsPerSecond / 10;

// Sleeps in tenths of a second so that a stop asked for meanwhile ends the
// wait within a tenth rather than after the whole second.
void default_sleep(int64_t nanoseconds) {
  for (int64_t slept = 0; slept < nanoseconds && !capusb_stop_requested(); slept += kTenthNs) {
    timespec pause{0, kTenthNs};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }
}
std::atomic<CapusbSleepFn> g_sleep{default_sleep};

// The FX2's built-in load request: vendor, host to device, request 0xA0,
// value = RAM address. CPUCS (0xE600) bit 0 holds the 8051 in reset.
constexpr uint8_t kLoadRequestType = 0x40;
constexpr uint8_t kLoadRequest = 0xA0;
constexpr uint16_t kCpucs = 0xE600;
constexpr uint32_t kLoadTimeoutMs = 3000;
constexpr int kFirmwareSkip = 8;     // leading bytes of the image the loader skips
constexpr int kReturnAttempts = 30;  // one per second

void print_dot() {
  fputs(".", stdout);
  // The dots show progress during a boot of up to half a minute.
  fflush(stdout);
}

}  // namespace

void capusb_set_sleep_hook(CapusbSleepFn fn) { g_sleep = fn ? fn : default_sleep; }

// Writes the record chain of the unpacked image to the FX2's RAM, one dot
// per record. Returns 1 when the record with the last-record flag was
// written, 0 after reporting the record that failed (or that the image
// does not hold whole).
int fx2_load_firmware(int32_t handle, const uint8_t* image, int32_t length) {
  int32_t offset = kFirmwareSkip;
  for (;;) {
    unsigned length_field = 0;
    unsigned address = 0;
    if (offset + 4 <= length) {
      length_field = (image[offset] << 8) | image[offset + 1];
      address = (image[offset + 2] << 8) | image[offset + 3];
    }
    int32_t data_offset = offset + 4;
    uint16_t n = static_cast<uint16_t>(length_field & 0x7FFF);
    // A record cut off by the end of the image is as unloadable as one the
    // board refuses.
    bool whole = offset + 4 <= length && data_offset + n <= length;
    if (!whole || !ctrl_transfer(handle, kLoadRequestType, kLoadRequest, static_cast<uint16_t>(address), 0,
                                 const_cast<uint8_t*>(image + data_offset), n, kLoadTimeoutMs)) {
      printf("firmware load error (%X %X %X)\n", address, length_field, static_cast<unsigned>(data_offset));
      return 0;
    }
    print_dot();
    if (length_field & 0x8000) return 1;
    offset = data_offset + n;
  }
}

extern "C" int32_t CAPUSB_open(int32_t packet_size) {
  int32_t previous = g_current_device.exchange(0);
  if (previous) close_device(previous);

  int32_t handle = open_device(kRunningBoardIdentity);
  if (handle) {
    puts("[lumetra bulk-in device] found.\r");
    if (usbfs_ioctl(handle, USBDEVFS_RESET, nullptr) < 0) perror("ERR: USB_FS_RESET");
    g_current_device = handle;
    return handle;
  }

  handle = open_device(kBareFx2Identity);
  if (!handle) {
    puts("device not found.\r");
    return 0;
  }
  puts("[ez-usb fx2 no_eeprom device] found.\r");
  fputs("resetting device\r\n[", stdout);

  uint8_t hold = 0x01;
  if (!ctrl_transfer(handle, kLoadRequestType, kLoadRequest, kCpucs, 0, &hold, 1, kLoadTimeoutMs)) {
    puts("ERR: fx2 cpu reset");
    close_device(handle);
    return 0;
  }

  uint32_t id;
  if (packet_size == 1024) {
    puts("USB packet size= 1024");
    id = kResourceFirmware1024;
  } else {
    puts("USB packet size= 512");
    id = kResourceFirmware512;
  }
  int32_t length = get_resource_into(id, g_firmware_area, sizeof(g_firmware_area));
  if (!fx2_load_firmware(handle, g_firmware_area, length)) {
    close_device(handle);
    return 0;
  }

  // The last record released the CPU: the firmware re-enumerates the board.
  close_device(handle);
  int32_t running = 0;
  bool stopped = false;
  for (int attempt = 0; attempt < kReturnAttempts && !running; ++attempt) {
    g_sleep.load()(kNsPerSecond);
    // A stop asked for while the board re-enumerates ends the wait at once;
    // the board finishes booting on its own and a later open finds it up.
    stopped = capusb_stop_requested();
    if (stopped) break;
    running = open_device(kRunningBoardIdentity);
    print_dot();
  }
  if (!running) {
    puts("]\r");
    if (!stopped) puts("device resetting error.\r");
    return 0;
  }
  puts("]\r");
  puts("lumetra bulk_in device found.\r");
  g_current_device = running;
  return running;
}

extern "C" int32_t CAPUSB_close(void) {
  int32_t handle = g_current_device.exchange(0);
  if (handle) close_device(handle);
  return 0;
}

extern "C" int32_t CAPUSB_get_current_device(void) { return g_current_device.load(); }
