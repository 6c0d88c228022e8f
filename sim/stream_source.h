// Endpoint 0x82 of the simulated board: while the FIFO runs, the FPGA sends
// line records in the format of the loaded design (16-bit or 24-bit) and of
// the layout code in the last ModeWord written through USER1, showing the
// documented test picture and tones, paced like the captured device or as
// fast as the host takes them; plus the stream's fault knobs.
//
// Test picture (as a person sees each screen upright): the upper screen has
// a red top-left quadrant, green top-right, blue bottom-left and white
// bottom-right; the lower screen cyan, magenta, yellow and mid-grey
// (128,128,128) in the same order. On each screen one 8x8 black square lies
// in rows 116..123 and moves one pixel to the right per frame of that screen
// (column = frames of that screen so far, modulo width - 7).
// Sound: a 440 Hz sine on the left and 660 Hz on the right, amplitude 8192,
// at the board's own sample rate; the 9-bit counter of the sound groups
// advances once per sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/board_model.h"
#include "sim/stream_synth.h"

namespace sim {

// Time as the stream source sees it. The default is the steady clock with
// real sleeps; a test may hand in a clock whose sleep only advances its own
// time.
struct StreamClock {
  std::function<int64_t()> now_ns;
  std::function<void(int64_t)> sleep_ns;
};
StreamClock real_stream_clock();

struct StreamSourceOptions {
  // Frames of the captured device per second; code 4 alternates upper and
  // lower frames, so each screen then gets half of them. 0: no pacing, every
  // transfer completes as soon as it is reaped.
  double frames_per_second = 60;
  // The board's own sound sample rate (nothing tells the board the viewer's
  // playback rate).
  double sample_rate_hz = 32500;
  StreamClock clock = real_stream_clock();
};

// The test picture of one screen (width 400 or 320) for frame `frame` of
// that screen, RGB888, upright, row-major.
void test_picture(int width, uint64_t frame, std::vector<uint8_t>* out);
// The four quadrant colours of a screen, in the order top-left, top-right,
// bottom-left, bottom-right, 3 bytes each.
const uint8_t* quadrant_colours(int width);
// Column of the moving square in frame `frame` of a screen of `width`.
int square_column(int width, uint64_t frame);
// The tone samples the board took as its sample number `count`.
void tone_sample(uint64_t count, double sample_rate_hz, int16_t* left, int16_t* right);

class StreamSource final : public StreamEndpoint {
 public:
  // `fpga` reports what the FPGA design does now (thread-safe).
  StreamSource(std::function<FpgaView()> fpga, const StreamSourceOptions& options = {});

  int next_transfer(uint8_t* data, uint32_t length, const std::atomic<bool>& cancel) override;

  // --- Fault knobs (thread-safe; each counts transfers from now on) ---
  // The next `count` transfers complete with 0 bytes.
  void zero_length_transfers(uint32_t count);
  // The next `count` transfers complete with status -err and no data.
  void failing_transfers(uint32_t count, int err);
  // true: no transfer completes any more (a board whose FIFO never fills);
  // a pending one still ends when it is cancelled.
  void stall(bool on);
  // Stream faults of the synthesizer, applied to the next frames produced
  // (dropped, inserted or corrupted bytes).
  void queue_fault(const Fault& fault);
  // After `count` further transfers, every transfer fails with -ESHUTDOWN
  // and on_disconnect is called once (the device model then removes the
  // device); UINT32_MAX cancels.
  void disconnect_after(uint32_t count, std::function<void()> on_disconnect);

  // --- Observation ---
  struct Stats {
    uint64_t transfers = 0;  // completed with data
    uint64_t bytes = 0;      // stream bytes delivered
    uint64_t frames = 0;     // frames produced (all kinds)
    uint64_t upper_frames = 0;
    uint64_t lower_frames = 0;
    int mode = 0;  // format of the stream now (0: none)
    int code = 0;
    uint32_t format_changes = 0;  // new formats taken up while the FIFO ran
    bool stall_holding = false;   // a transfer is being held by a stall
  };
  Stats stats() const;

 private:
  bool ensure_stream_locked(const FpgaView& view);
  void produce_frame_locked();
  void patch_sound_locked(size_t begin, size_t end);
  int64_t due_ns_locked(uint64_t stream_end) const;
  bool wait_until(int64_t due_ns, const std::atomic<bool>& cancel);

  std::function<FpgaView()> fpga_;
  StreamSourceOptions options_;

  std::mutex transfer_mutex_;  // one transfer completes at a time
  mutable std::mutex mutex_;   // everything below
  // Stream state, reset at every FIFO start.
  bool running_ = false;
  uint64_t generation_ = 0;  // counts FIFO starts and stops
  std::unique_ptr<StreamSynth> synth_;
  std::vector<uint8_t> pending_;  // produced, not yet delivered
  size_t pending_pos_ = 0;
  uint64_t delivered_ = 0;             // stream bytes delivered since FIFO start
  uint64_t produced_ = 0;              // stream bytes produced since FIFO start
  std::deque<uint64_t> frame_starts_;  // stream offsets of produced frames
  uint64_t frame_index_ = 0;           // index of frame_starts_.front()
  int64_t start_ns_ = 0;
  uint64_t sound_count_ = 0;  // full sample count of the last group seen
  bool sound_count_known_ = false;
  std::vector<uint8_t> upper_picture_, lower_picture_;
  uint64_t upper_shown_ = UINT64_MAX, lower_shown_ = UINT64_MAX;

  // Knobs.
  uint32_t zero_length_ = 0;
  uint32_t failing_ = 0;
  int failing_err_ = 0;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stall_holding_{false};
  std::vector<Fault> faults_;
  uint32_t disconnect_countdown_ = UINT32_MAX;
  bool disconnected_ = false;
  std::function<void()> on_disconnect_;

  Stats stats_;
};

}  // namespace sim
