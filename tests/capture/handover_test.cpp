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
    extract_upper_rgb565(reference.data());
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
      if (current_frame_type() == 1 && current_frame_start() != last) {
        last = current_frame_start();
        extract_upper_rgb565(picture.data());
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

}  // namespace
