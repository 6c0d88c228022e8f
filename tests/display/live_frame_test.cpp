// Whole road of a frame on a real Mesa surface: a synthesized board stream
// goes through the frame decoder, then one signalled render pass extracts,
// uploads, draws and presents it; each picture must show at its rectangle
// in the right orientation.
#include <gtest/gtest.h>

#include <vector>

#include "capture/decoder.h"
#include "core/display_settings.h"
#include "display/display_state.h"
#include "display/layout.h"
#include "display/render_loop.h"
#include "display_fixture.h"
#include "sim/stream_synth.h"
#include "tests/capture/stream_helpers.h"

namespace {

// The upright picture of a screen as RGB888 rows, one colour per quadrant.
std::vector<uint8_t> quadrant_picture(int width, const Quadrants& q) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * sim::kScreenHeight * 3);
  for (int y = 0; y < sim::kScreenHeight; y++) {
    for (int x = 0; x < width; x++) {
      const Rgb& c = q.colour[quadrant((x + 0.5) / width, (y + 0.5) / sim::kScreenHeight)];
      for (int ch = 0; ch < 3; ch++)
        rgb[(static_cast<size_t>(y) * width + x) * 3 + ch] = static_cast<uint8_t>(c[ch]);
    }
  }
  return rgb;
}

using LiveFrameTest = GlDisplayTest;

TEST_F(LiveFrameTest, DecodedFramesShowInEveryOrientation) {
  std::vector<uint8_t> upper = quadrant_picture(sim::kUpperWidth, kUpperColours);
  std::vector<uint8_t> lower = quadrant_picture(sim::kLowerWidth, kLowerColours);
  struct Case {
    int mode, code;
  };
  for (const Case& c : {Case{1, 14}, Case{3, 4}, Case{1, 4}}) {
    for (int32_t orientation = 0; orientation < 4; orientation++) {
      SCOPED_TRACE(testing::Message()
                   << "mode " << c.mode << " code " << c.code << " orientation " << orientation);
      reset_display_state();
      set_orientation(orientation);
      set_shown_colour_mode(c.mode);
      clear_surface();
      qvtest::start_decoder(c.mode, c.code);
      sim::SynthConfig config;
      config.mode = c.mode;
      config.code = c.code;
      sim::StreamSynth synth(config);
      synth.set_upper(upper.data());
      synth.set_lower(lower.data());
      uint64_t presented = standin_frames();
      if (c.code == 4) {
        // Alternate frames: the lower frame draws, the upper frame presents.
        ASSERT_TRUE(qvtest::decode_until(synth, 2));
        render_pass(1);
        ASSERT_TRUE(qvtest::decode_until(synth, 1));
        render_pass(1);
      } else {
        ASSERT_TRUE(qvtest::decode_until(synth, 4));
        render_pass(1);
      }
      EXPECT_EQ(standin_frames(), presented + 1);
      expect_picture(g_display.upper_rect, orientation, kUpperColours, "upper");
      expect_picture(g_display.lower_rect, orientation, kLowerColours, "lower");
    }
  }
  set_stream_enabled(0);
}

// The hand-over a pass reads: the decoder source below takes the real one,
// then lets the decoder find the next frame (a lower-screen frame of
// alternate frames) before the pass extracts, as the capture thread may.
// The upper routine must still run on the upper frame it was chosen for.
sim::StreamSynth* g_racing_synth = nullptr;
FrameHandover take_then_find_a_lower_frame() {
  const FrameHandover taken = current_frame();
  EXPECT_TRUE(qvtest::decode_until(*g_racing_synth, 2));
  return taken;
}

TEST_F(LiveFrameTest, NewerFrameFoundDuringThePassDoesNotReachItsRoutine) {
  std::vector<uint8_t> upper = quadrant_picture(sim::kUpperWidth, kUpperColours);
  std::vector<uint8_t> lower = quadrant_picture(sim::kLowerWidth, kLowerColours);
  for (int mode : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    reset_display_state();
    set_shown_colour_mode(mode);
    qvtest::start_decoder(mode, 4);
    sim::SynthConfig config;
    config.mode = mode;
    config.code = 4;
    sim::StreamSynth synth(config);
    synth.set_upper(upper.data());
    synth.set_lower(lower.data());
    ASSERT_TRUE(qvtest::decode_until(synth, 1));
    g_racing_synth = &synth;
    g_render_sources.frame = take_then_find_a_lower_frame;
    render_pass(1);
    g_render_sources.frame = current_frame;
    EXPECT_EQ(current_frame_type(), 2);
    expect_picture(g_display.upper_rect, 0, kUpperColours, "upper");
  }
  set_stream_enabled(0);
}

}  // namespace
