// USB device-file transport: finds the board among the usbfs device files,
// opens and claims it, and issues control and bulk transfers with usbfs
// requests. Keeps no state; every kernel request goes through the usbfs
// seam (capusb/usbfs_seam.h).
#pragma once

#include <cstdint>

// Bytes 8-11 of a device descriptor: idVendor and idProduct as stored on
// the wire (low byte first).
struct UsbIdentity {
  uint8_t bytes[4];
};

// The FX2 running the board firmware (0x0752:0xF2C0) and the bare FX2
// waiting for firmware (0x0752:0x8613).
inline constexpr UsbIdentity kRunningBoardIdentity{{0x52, 0x07, 0xC0, 0xF2}};
inline constexpr UsbIdentity kBareFx2Identity{{0x52, 0x07, 0x13, 0x86}};

// Size of the path area of find_device, terminator included.
inline constexpr int kUsbPathSize = 4096;

// Searches the two usbfs roots for a device file whose descriptor carries
// `identity`. Returns 1 and fills `path` ("root/bus/dev") on a match, else
// 0. Leaves the working directory as it was.
int find_device(const UsbIdentity& identity, char path[kUsbPathSize]);

// Finds, opens, configures (configuration 1) and claims interface 0 of a
// device with `identity`. Returns the descriptor, or 0.
int32_t open_device(const UsbIdentity& identity);

// Frees interface 0 from a kernel driver. Returns 1 when usbfs can claim it
// afterwards (or usbfs already holds it), 0 if the disconnect failed.
int detach_device(int32_t handle);

// Releases interface 0 and closes the descriptor. Returns 1.
int close_device(int32_t handle);

// One control transfer. Returns 1 on success, 0 on failure.
int ctrl_transfer(int32_t handle, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                  void* data, uint16_t length, uint32_t timeout_ms);

// Bulk transfers on endpoint (endpoint & 0x7F) / (endpoint | 0x80). Return
// the byte count, 0 on failure (or for an empty transfer). A time-out of 0
// waits without limit.
int32_t bulk_write(int32_t handle, uint32_t endpoint, const void* data, int32_t length, uint32_t timeout_ms);
int32_t bulk_read(int32_t handle, uint32_t endpoint, void* data, int32_t length, uint32_t timeout_ms);
