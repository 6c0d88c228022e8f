// FPGA register port (JTAG USER1), EEPROM record read, FIFO start/stop and
// the stream read.
//
// Called from the thread that owns the board; at exit the main thread may
// call CAPUSB_fifo_stop while the capture loop waits for a stream transfer.
//
// Each operation looks at the current device first: without one it sends
// nothing and returns 0. A handle of 0 means "none", and a request sent to
// descriptor 0 would reach whatever the process holds there.
#include <cstdint>

#include "capusb/command_stream.h"
#include "capusb/jtag.h"
#include "capusb/usbfs_transport.h"
#include "include/capusb.h"

namespace {

constexpr uint8_t kIrUser1 = 0x02;
constexpr uint32_t kStreamEndpoint = 0x82;
constexpr uint8_t kEepromPiece = 16;

}  // namespace

extern "C" int32_t CAPUSB_spa3a_port(int32_t bits, const uint8_t* in, uint8_t* out) {
  // The command buffer holds at most 31 pairs, which bounds the register
  // string to 244 bits; anything else is refused before it is sent.
  if (bits < 1 || bits > 244) return 0;
  if (CAPUSB_get_current_device() == 0) return 0;
  command_append(0x64);
  jtag_idle(2);
  jtag_load_ir(kIrUser1);
  jtag_exchange_dr(bits, in, out);
  command_append(0x65);
  flush_commands();
  return 1;
}

extern "C" int32_t CAPUSB_read_eeprom(uint8_t* area) {
  const int32_t device = CAPUSB_get_current_device();
  if (device == 0) return 0;
  for (int offset = 0; offset < 128; offset += kEepromPiece) {
    uint8_t command[4] = {0x38, static_cast<uint8_t>(offset), kEepromPiece, 0x30};
    if (bulk_write(device, kCommandEndpoint, command, 4, kCommandTimeoutMs) < 4) return 0;
    if (bulk_read(device, kReplyEndpoint, area + offset, kEepromPiece, kCommandTimeoutMs) < kEepromPiece)
      return 0;
  }
  return 1;
}

extern "C" int32_t CAPUSB_fifo_start(void) {
  const int32_t device = CAPUSB_get_current_device();
  if (device == 0) return 0;
  const uint8_t arm[3] = {0x5B, 0x59, 0x03};
  const uint8_t start = 0x40;
  bulk_write(device, kCommandEndpoint, arm, 3, kCommandTimeoutMs);
  bulk_write(device, kCommandEndpoint, &start, 1, kCommandTimeoutMs);
  return 1;
}

extern "C" int32_t CAPUSB_fifo_stop(void) {
  const int32_t device = CAPUSB_get_current_device();
  if (device == 0) return 0;
  const uint8_t stop = 0x41;
  bulk_write(device, kCommandEndpoint, &stop, 1, kCommandTimeoutMs);
  return 1;
}

extern "C" int32_t CAPUSB_read_bulk(void* area, int32_t length) {
  // A negative length would reach usbfs as a huge unsigned one.
  if (length < 0) return 0;
  const int32_t device = CAPUSB_get_current_device();
  if (device == 0) return 0;
  // Timeout 0: usbfs waits without limit for the stream.
  return bulk_read(device, kStreamEndpoint, area, length, 0);
}
