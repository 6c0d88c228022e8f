// The usbfs model of the simulated board: plays the kernel behind the usbfs
// seam. It keeps a temporary usbfs root with bus folders and device files,
// shows the bare FX2 (0x0752:0x8613) at power-on, answers the usbfs
// requests the library and the capture loop issue, emulates the FX2's RAM,
// load request and CPUCS, re-enumerates as the running board
// (0x0752:0xF2C0) after the firmware releases the CPU, and hands the bulk
// endpoints of the running firmware to a CommandEndpoints (0x01/0x81) and a
// StreamEndpoint (0x82).
//
// One simulator is active at a time: the constructor installs it as the
// seam's backend and roots, the destructor restores the defaults.
//
// Sessions: usbfs keeps claims and transfers per open file description.
// The model tells descriptions apart by tagging each one's file offset with
// a unique value on its first request (nothing reads a usbfs device file
// through the handle), so a reused descriptor number or a fresh open of the
// same file is a new session, while a dup() shares its session.
// Callers release the interface (or discard their transfers) before they
// close a handle, as close_device does; the model cannot see close(2).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/board_model.h"

namespace sim {

struct UsbSimConfig {
  // The board already runs its firmware at start (booted by an earlier run).
  bool start_running = false;
  // Time from the CPU release to the running identity's device file;
  // negative: the board never comes back.
  int64_t reenumerate_delay_ms = 0;
  // false: simulated time passes only through advance_ms(), and the
  // library's one-second waits advance it (tests); true: wall-clock time
  // and real sleeps (the demo).
  bool real_time = false;
};

enum class BoardState { bare, booting, running, absent };

class UsbDeviceSim {
 public:
  explicit UsbDeviceSim(const UsbSimConfig& config = {});
  ~UsbDeviceSim();
  UsbDeviceSim(const UsbDeviceSim&) = delete;
  UsbDeviceSim& operator=(const UsbDeviceSim&) = delete;

  // The temporary usbfs root (also installed as the seam's first root).
  const std::string& root() const;

  // The running firmware's endpoints (not owned; nullptr removes). Change
  // them only while no transfer is in flight; they must outlive the
  // simulator or be removed before they go.
  void set_command_endpoints(CommandEndpoints* endpoints);
  void set_stream_endpoint(StreamEndpoint* endpoint);

  // Simulated time (manual clock): lets the re-enumeration delay pass.
  void advance_ms(int64_t ms);
  int64_t now_ms() const;

  // Fault knobs.
  // The nth control transfer from now (1 = the next) fails with EPIPE, as a
  // stalled request; 0 clears.
  void fail_control_transfer(int nth);
  // Time from CPU release to re-enumeration; negative: never comes back.
  void set_reenumerate_delay_ms(int64_t ms);
  // Another usbfs user holds (or lets go of) interface 0 of the present device.
  void hold_claim_by_other_user(bool held);
  // A kernel driver of this name holds interface 0 of the present device
  // until a DISCONNECT request; nullptr unbinds it.
  void bind_kernel_driver(const char* name);

  // Board events.
  // Power off and on: the bare FX2 enumerates again, its RAM and the
  // firmware's state are gone.
  void power_cycle();
  // The board is unplugged: its device file disappears, its transfers end.
  void unplug();

  // Observations.
  BoardState state() const;
  std::string device_path() const;  // present device file, "" when none
  int reset_count() const;          // USBDEVFS_RESET requests on any device
  int control_count() const;        // control transfers answered or failed
  bool interface_claimed() const;   // by a usbfs session of the present device
  // Packet size announced by the firmware image the board last booted (the
  // development images carry it), 0 if unknown.
  unsigned firmware_packet_size() const;
  // Bytes of the emulated FX2 RAM of the present device.
  std::vector<uint8_t> ram(uint16_t address, uint16_t length) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
