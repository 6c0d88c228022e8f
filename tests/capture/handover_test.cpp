// The hand-over of frame_start/frame_type between the capture loop's
// thread and a reader: a reader that polls the pair while the decoder runs
// on another thread only ever sees whole frames (the TSan lane checks the
// ordering of the ring bytes against the publication), and a reader that
// took a frame extracts that frame even after a newer one was found.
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

// With the screens in alternate frames, a reader takes the hand-over of an
// upper frame, and the decoder finds the next (lower) frame before the
// reader extracts: the upper routine, chosen by the type taken, still reads
// the upper frame, from the start taken with that type.
TEST(Handover, ExtractionReadsTheFrameTakenWithItsType) {
  for (int mode : {1, 3}) {
    SCOPED_TRACE(mode);
    sim::SynthConfig cfg;
    cfg.mode = mode;
    cfg.code = 4;
    sim::StreamSynth synth(cfg);
    start_decoder(mode, 4);
    ASSERT_TRUE(decode_until(synth, 1));
    const FrameHandover taken = current_frame();
    ASSERT_EQ(taken.frame_type, 1);
    void (*upper)(uint8_t*, uint32_t) = mode == 3 ? extract_upper_rgb888 : extract_upper_rgb565;
    std::vector<uint8_t> reference(512 * 1024, 0), picture(512 * 1024, 0);
    upper(reference.data(), taken.frame_start);
    ASSERT_TRUE(decode_until(synth, 2));
    ASSERT_NE(current_frame_start(), taken.frame_start);
    upper(picture.data(), taken.frame_start);
    EXPECT_EQ(picture, reference);
  }
}

}  // namespace
