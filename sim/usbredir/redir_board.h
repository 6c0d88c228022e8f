// The simulated board as a real USB device on the usbredir protocol (device
// side): a qemu guest's usb-redir device connects to our unix socket and the
// guest kernel enumerates, configures and drives the board as it would a
// board on a real port.
//
// The board: the bare FX2 (0x0752:0x8613) at power-on with the chip's own
// load request (vendor 0xA0 into RAM, CPUCS at 0xE600); releasing the CPU
// with an image in RAM starts the firmware, which drops off the bus and comes
// back after a delay as the running board (0x0752:0xF2C0). The running
// board's endpoints go to the same firmware model (0x01/0x81) and stream
// source (0x82) as the usbfs model behind the seam uses.
//
// Test requests: vendor requests 0xF1-0xFC on endpoint 0 reach the fault
// knobs and the counters from inside the guest (a real board stalls them);
// see handle_test_request in redir_board.cpp.
//
// Threads: the event loop (one thread) owns the socket and calls every
// parser callback; one worker thread serves endpoint 0x82, whose transfers
// block while the stream source paces the stream. Workers hand their
// results to the loop through post().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/board_model.h"

struct usbredirparser;

namespace sim {

class FirmwareModel;
class StreamSource;

struct RedirBoardOptions {
  // Time from the CPU release to the running identity's connect.
  int reenumerate_ms = 1200;
  // The board already runs its firmware (booted before the guest started).
  bool start_running = false;
  // Frames per second of the captured device; 0: as fast as the guest takes.
  double frames_per_second = 60;
  bool verbose = false;
};

// Counters, as test request 0xF8 returns them (little-endian 32-bit words).
struct RedirBoardCounters {
  uint32_t ram_loads = 0;     // load requests that wrote RAM or CPUCS
  uint32_t cpu_holds = 0;     // CPUCS writes that held the CPU
  uint32_t cpu_releases = 0;  // releases that started a firmware
  uint32_t port_resets = 0;   // usbredir resets (port resets by the guest)
  uint32_t connects = 0;
  uint32_t disconnects = 0;
  uint32_t stream_transfers = 0;  // 0x82 transfers answered with success
  uint32_t cancelled = 0;         // transfers answered as cancelled
  uint32_t held_in = 0;           // 0x81 reads held until a reply existed
  uint32_t set_configurations = 0;
  uint32_t product = 0;         // idProduct of the connected identity, 0 none
  uint32_t stream_errors = 0;   // 0x82 transfers answered with an error
  uint32_t command_writes = 0;  // 0x01 transfers
};

class RedirBoard {
 public:
  explicit RedirBoard(const RedirBoardOptions& options);
  ~RedirBoard();
  RedirBoard(const RedirBoard&) = delete;
  RedirBoard& operator=(const RedirBoard&) = delete;

  // Serves one guest connection on `fd` (a connected stream socket) until
  // the peer closes it or `deadline_ms` (steady clock, ms) passes. Returns
  // 0 when the peer closed, 1 on a time-out or I/O error.
  int serve(int fd, int64_t deadline_ms);

  RedirBoardCounters counters() const;
  // Frames the stream source has produced (each leaves the board in full,
  // however slowly the host reads).
  uint64_t stream_frames() const;

  // Event-loop helpers, public for the parser's C callbacks.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
