// Contracts between the parts of the simulated board.
//
// The usbfs device model (sim/usb_device_sim.*) plays the kernel behind the
// seam: device files, enumeration, configuration and interface claims, the
// FX2's load request and CPUCS, bulk transfers and asynchronous transfers.
// Once the board runs its firmware it hands the bulk endpoints to two parts:
// the firmware model (sim/firmware_model.*: the command protocol on 0x01 and
// 0x81, the JTAG TAP, the FPGA, the EEPROM record) and the stream source
// (sim/stream_source.*: line records on 0x82 while the FIFO runs).
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

// Endpoints 0x01 (OUT) and 0x81 (IN) of the running firmware. Results are
// byte counts (>= 0) or -errno as usbfs reports them (-ETIMEDOUT when a read
// finds no reply within its time-out, -EPIPE, -EPROTO, ...).
class CommandEndpoints {
 public:
  virtual ~CommandEndpoints() = default;
  virtual int bulk_out(const uint8_t* data, uint32_t length) = 0;
  virtual int bulk_in(uint8_t* data, uint32_t length, unsigned timeout_ms) = 0;
  // The FX2 lost power or was booted anew: the firmware's state is gone.
  virtual void power_cycle() = 0;
};

// What the FPGA design currently does, as the stream source needs it.
struct FpgaView {
  bool configured = false;    // a design was configured and started
  int design_mode = 0;        // capture mode of the loaded design: 1 or 3, 0 none
  uint32_t mode_word = 0;     // last ModeWord written through USER1
  bool fifo_running = false;  // between FIFO start and FIFO stop
};

// Endpoint 0x82. next_transfer fills at most `length` bytes of the next
// completed transfer and returns the count (0 allowed) or -errno. It may
// block to pace the stream; it returns -ENOENT as soon as `cancel` becomes
// true (the transfer was cancelled or the device went away).
class StreamEndpoint {
 public:
  virtual ~StreamEndpoint() = default;
  virtual int next_transfer(uint8_t* data, uint32_t length, const std::atomic<bool>& cancel) = 0;
};

}  // namespace sim
