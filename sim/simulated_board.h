// The whole simulated board in one object: the usbfs device model, the
// board firmware with its FPGA and EEPROM, and the stream endpoint, wired
// together and installed behind the usbfs seam for as long as the object
// lives (one at a time). Used by the capture tests and the demo program.
//
// It also puts a thin layer in front of the device model's usbfs backend:
// - Asynchronous transfers get a buffer of their own on the "kernel" side,
//   as usbfs gives them: received data, status and length reach the
//   caller's record and buffer only when the record is reaped, so a record
//   resubmitted before its data is used keeps that data.
// - The faults that belong to the kernel interface rather than to the
//   board: reap requests that fail, submissions that fail, and the unplug
//   that a disconnect mid-stream causes.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sim/firmware_model.h"
#include "sim/stream_source.h"
#include "sim/usb_device_sim.h"

namespace sim {

struct SimulatedBoardOptions {
  // The board already runs its firmware (booted by an earlier run); false:
  // the bare FX2 shows up and the library boots it.
  bool start_running = false;
  // Time from the firmware start to the running board's device file.
  int64_t reenumerate_delay_ms = 1500;
  // false: the library's one-second boot waits and the re-enumeration delay
  // pass in simulated time (tests); true: real sleeps (the demo).
  bool real_time = false;
  // Frames per second of the captured device; 0: as fast as the host reaps.
  double frames_per_second = 60;
  // The board's own sound sample rate.
  double sample_rate_hz = 32500;
  // Clock of the stream pacing; default the steady clock.
  StreamClock stream_clock = real_stream_clock();
};

class SimulatedBoard {
 public:
  explicit SimulatedBoard(const SimulatedBoardOptions& options = {});
  // Destroy it only after the host has stopped using the board (capture
  // loop joined): the seam falls back to the real kernel at once.
  ~SimulatedBoard();
  SimulatedBoard(const SimulatedBoard&) = delete;
  SimulatedBoard& operator=(const SimulatedBoard&) = delete;

  UsbDeviceSim& usb() { return *usb_; }
  FirmwareModel& firmware() { return firmware_; }
  StreamSource& stream() { return stream_; }

  // --- usbfs fault knobs (thread-safe) ---
  // The next `count` USBDEVFS_REAPURB requests fail with `err` at once,
  // taking no completion.
  void fail_reaps(uint32_t count, int err = EIO);
  // After `skip` further USBDEVFS_SUBMITURB requests, the next `count` fail
  // with `err` (the transfer is not queued).
  void fail_submissions(uint32_t skip, uint32_t count, int err = EIO);
  // The board is unplugged after `transfers` further stream transfers: the
  // transfer in flight ends with -ESHUTDOWN and the device file goes away.
  void disconnect_after(uint32_t transfers);

  // --- Board knobs, forwarded ---
  void stall(bool on) { stream_.stall(on); }
  void zero_length_transfers(uint32_t count) { stream_.zero_length_transfers(count); }
  void set_record_version(uint8_t version) { firmware_.set_record_version(version); }

  struct Counters {
    uint64_t reaps = 0;               // REAPURB requests that returned a transfer
    uint64_t failed_reaps = 0;        // injected reap failures
    uint64_t submissions = 0;         // SUBMITURB requests passed on
    uint64_t failed_submissions = 0;  // injected submission failures
    uint32_t reaps_waiting = 0;       // REAPURB requests inside the device model now
  };
  Counters counters() const;

  // The seam's backend while a board is installed (public for the seam).
  static int backend(int fd, unsigned long request, void* arg);

 private:
  int intercept(int fd, unsigned long request, void* arg);
  int submit(int fd, void* arg);
  int reap(int fd, unsigned long request, void* arg);
  int discard(int fd, void* arg);

  // The kernel-side copy of a caller's transfer record.
  struct Shadow;
  std::mutex shadow_mutex_;
  std::unordered_map<const void*, std::unique_ptr<Shadow>> by_user_;  // caller's record -> shadow

  FirmwareModel firmware_;
  StreamSource stream_;
  std::unique_ptr<UsbDeviceSim> usb_;  // destroyed first: it calls the two above

  std::atomic<uint32_t> reap_failures_{0};
  std::atomic<int> reap_err_{EIO};
  std::atomic<uint32_t> submit_skip_{0};
  std::atomic<uint32_t> submit_failures_{0};
  std::atomic<int> submit_err_{EIO};
  std::atomic<bool> unplug_pending_{false};
  std::atomic<uint32_t> reaps_waiting_{0};
  std::atomic<uint64_t> reaps_{0}, failed_reaps_{0}, submissions_{0}, failed_submissions_{0};
};

}  // namespace sim
