// The hand-over of frame_start/frame_type between the capture loop's
// thread and a reader: a reader that polls the pair while the decoder runs
// on another thread only ever sees whole frames (the TSan lane checks the
// ordering of the ring bytes against the publication).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/extract.h"
#include "display/layout.h"
#include "stream_helpers.h"

using namespace qvtest;

namespace {

TEST(Handover, ReaderSeesOnlyWholeFrames) {
  sim::SynthConfig cfg;
  cfg.mode = 1;
  cfg.code = 2;
  sim::StreamSynth synth(cfg);
  // Well under 4 MiB, so the ring never wraps onto a frame being read.
  const std::vector<uint8_t> s = synth_frames(synth, 12);
  std::vector<uint8_t> reference(512 * 1024, 0);
  {
    start_decoder(1, 2);
    set_frame_observer(nullptr, nullptr);
    feed(s.data(), 200000 + 496, 16384);
    ASSERT_EQ(current_frame_type(), 1);
    extraction_orientation = 3;
    extract_upper_rgb565(reference.data(), current_frame_start());
  }

  start_decoder(1, 2);
  set_frame_observer(nullptr, nullptr);
  std::atomic<bool> done{false};
  int seen = 0, torn = 0;
  std::thread reader([&] {
    std::vector<uint8_t> picture(512 * 1024, 0);
    uint32_t last = kRingBytes;
    for (;;) {
      const bool finished = done.load(std::memory_order_acquire);
      const FrameHandover frame = current_frame();
      if (frame.frame_type == 1 && frame.frame_start != last) {
        last = frame.frame_start;
        extract_upper_rgb565(picture.data(), frame.frame_start);
        ++seen;
        if (picture != reference) ++torn;
      } else if (finished) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  feed(s);
  done.store(true, std::memory_order_release);
  reader.join();
  extraction_orientation = 0;
  EXPECT_GE(seen, 1);
  EXPECT_EQ(torn, 0);
}

// With the screens in alternate frames, every hand-over a reader takes
// names one frame: the line-0 marker at its start carries the upper-screen
// flag exactly when its type says upper screen.
TEST(Handover, StartAndTypeBelongToOneFrame) {
  sim::SynthConfig cfg;
  cfg.mode = 1;
  cfg.code = 4;
  sim::StreamSynth synth(cfg);
  const std::vector<uint8_t> s = synth_frames(synth, 16);  // under 4 MiB: no wrap
  start_decoder(1, 4);
  set_frame_observer(nullptr, nullptr);
  std::atomic<bool> done{false};
  int taken = 0, mixed = 0;
  std::thread reader([&] {
    FrameHandover last{kRingBytes, -1};
    for (;;) {
      const bool finished = done.load(std::memory_order_acquire);
      const FrameHandover frame = current_frame();
      if (frame.frame_type > 0 && (frame.frame_start != last.frame_start || frame.frame_type != last.frame_type)) {
        last = frame;
        ++taken;
        const bool upper_flag = capture_ring[(frame.frame_start + 3) & kRingMask] & 0x40;
        if (upper_flag != (frame.frame_type == 1)) ++mixed;
      } else if (finished) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  feed(s, 4096);
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_GE(taken, 1);
  EXPECT_EQ(mixed, 0);
}

}  // namespace
