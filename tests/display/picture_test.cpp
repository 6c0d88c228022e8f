// The picture store's buffer rules, and the pictures on a real Mesa surface:
// each picture lands at its layout rectangle, turned or mirrored as the
// orientation says, from 16-bit and 24-bit uploads; a filter change
// re-specifies the picture textures.
#include <gtest/gtest.h>

#include <cstring>

#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "display/display_state.h"
#include "display/draw.h"
#include "display/layout.h"
#include "display/render_loop.h"
#include "display_fixture.h"
#include "tests/capture/picture_checks.h"

namespace {

TEST(PictureStoreBeforeSetUp, HandsOutNothingAndPublishesNothing) {
  for (int32_t slot = 0; slot <= 4; slot++) {
    for (int32_t side = 0; side <= 1; side++) EXPECT_EQ(picture_buffer(slot, side), nullptr);
    picture_publish(slot, 0);
  }
  EXPECT_EQ(picture_buffer(1, 0), nullptr);
}

using PictureStoreTest = GlDisplayTest;

TEST_F(PictureStoreTest, SlotsAndPublishing) {
  uint8_t* const* b = g_display.pictures.buffers;
  EXPECT_EQ(picture_buffer(0, 0), nullptr);
  EXPECT_EQ(picture_buffer(4, 1), nullptr);
  EXPECT_EQ(picture_buffer(1, 0), b[0]);
  EXPECT_EQ(picture_buffer(1, 1), b[0]);
  EXPECT_EQ(picture_buffer(2, 0), b[2]);
  EXPECT_EQ(picture_buffer(3, 1), b[4]);
  for (uint8_t* buffer : g_display.pictures.buffers) {
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[kPictureBytes - 1], 0);
  }

  picture_publish(1, 0);  // the buffer just filled is shown, the pair alternates
  EXPECT_EQ(picture_buffer(1, 1), b[0]);
  EXPECT_EQ(picture_buffer(1, 0), b[1]);

  picture_publish(1, 1);  // side 1 never changes anything
  EXPECT_EQ(picture_buffer(1, 1), b[0]);
  EXPECT_EQ(picture_buffer(1, 0), b[1]);

  picture_publish(3, 0);  // only slot 3's show pointer moves
  EXPECT_EQ(picture_buffer(3, 0), b[4]);
  EXPECT_EQ(picture_buffer(3, 1), b[4]);
  EXPECT_EQ(picture_buffer(1, 1), b[0]);  // still the upper picture published last
  EXPECT_EQ(picture_buffer(1, 0), b[1]);

  picture_publish(1, 0);
  EXPECT_EQ(picture_buffer(1, 1), b[1]);
  EXPECT_EQ(picture_buffer(1, 0), b[0]);
  picture_publish(2, 0);  // slot 2 keeps its first buffer
  EXPECT_EQ(picture_buffer(2, 0), b[2]);
  EXPECT_EQ(picture_buffer(2, 1), b[2]);
  EXPECT_EQ(picture_buffer(1, 1), b[1]);
  EXPECT_EQ(picture_buffer(1, 0), b[0]);
  picture_publish(1, 0);  // slot 1 writes into buffer 1 again, as the other tests found it
}

// The synthesized pictures written into a buffer texel by texel as the
// extraction does for the current extraction_orientation: display line n
// (0..R-1) and pixel i (0..239) of a line; upright, line n is column n and
// pixel i is row 239 - i.
void fill_picture(uint8_t* dst, int32_t lines, int32_t format, const Quadrants& q) {
  int32_t o = extraction_orientation.load();
  int32_t tex_w = (o == 0 || o == 2) ? 512 : 256;
  int32_t texel = format == kFormatRgba ? 4 : 2;
  for (int32_t n = 0; n < lines; n++) {
    for (int32_t i = 0; i < 240; i++) {
      int32_t x = 0;
      int32_t y = 0;
      qvtest::extraction_position(o, lines, n, i, &x, &y);
      const Rgb& c = q.colour[quadrant((n + 0.5) / lines, (239 - i + 0.5) / 240.0)];
      uint8_t* t = dst + (static_cast<size_t>(y) * tex_w + x) * texel;
      if (format == kFormatRgba) {
        t[0] = static_cast<uint8_t>(c[0]);
        t[1] = static_cast<uint8_t>(c[1]);
        t[2] = static_cast<uint8_t>(c[2]);
        t[3] = 0xFF;
      } else {
        uint16_t w = static_cast<uint16_t>((c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3));
        t[0] = static_cast<uint8_t>(w & 0xFF);
        t[1] = static_cast<uint8_t>(w >> 8);
      }
    }
  }
}

// The test's stand-ins for the extraction routines: the current format's
// synthesized pictures.
int32_t g_fill_format = kFormat565;
const Quadrants* g_fill_upper = &kUpperColours;
void fill_upper(uint8_t* dst, uint32_t) { fill_picture(dst, 400, g_fill_format, *g_fill_upper); }
void fill_lower(uint8_t* dst, uint32_t) { fill_picture(dst, 320, g_fill_format, kLowerColours); }

// One signalled pass of the given format with both pictures: 16-bit as a
// combined frame, 24-bit as a lower frame followed by an upper frame.
void pass_with_synthesized_frame(int32_t format) {
  g_fill_format = format;
  if (format == kFormat565) {
    RenderPlan plan = plan_for(1, 4, 14);
    plan.extract_upper = fill_upper;
    plan.extract_lower = fill_lower;
    run_plan(plan, 0);
  } else {
    RenderPlan lower = plan_for(3, 2, 4);
    lower.extract_lower = fill_lower;
    run_plan(lower, 0);
    RenderPlan upper = plan_for(3, 1, 4);
    upper.extract_upper = fill_upper;
    run_plan(upper, 0);
  }
}

struct PlacementCase {
  int32_t orientation, layout;
};
const PlacementCase kPlacements[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}};

using PictureDrawTest = GlDisplayTest;

TEST_F(PictureDrawTest, PicturesLandAtTheirRectanglesInEveryOrientation) {
  for (int32_t format : {kFormat565, kFormatRgba}) {
    for (const PlacementCase& p : kPlacements) {
      SCOPED_TRACE(testing::Message()
                   << "format " << format << " orientation " << p.orientation << " layout " << p.layout);
      set_screen_layout(p.layout);
      set_orientation(p.orientation);
      clear_surface();
      pass_with_synthesized_frame(format);
      expect_picture(g_display.upper_rect, p.orientation, kUpperColours, "upper");
      if (p.layout == 0) {
        EXPECT_EQ(g_display.lower_rect.width.load(), 0.0f);
      } else {
        expect_picture(g_display.lower_rect, p.orientation, kLowerColours, "lower");
      }
      // Outside the rectangles nothing was drawn.
      EXPECT_EQ(read_pixel(2, 2), (Rgb{0, 0, 0}));
    }
  }
}

TEST_F(PictureDrawTest, RedrawUsesTheShownColourMode) {
  pass_with_synthesized_frame(kFormatRgba);
  clear_surface();
  g_display_settings.shown_colour_mode = 3;
  compose_frame();  // redraws both from their show buffers as 24-bit
  expect_picture(g_display.upper_rect, 0, kUpperColours, "upper");
  expect_picture(g_display.lower_rect, 0, kLowerColours, "lower");
}

TEST_F(PictureDrawTest, FilterChangeRespecifiesThePictureTextures) {
  draw_upper_picture(kFormat565, picture_buffer(1, 1));
  set_filter_mode(1);
  EXPECT_EQ(g_display.textures_stale.load(), 1);
  draw_upper_picture(kFormat565, picture_buffer(1, 1));
  EXPECT_EQ(g_display.textures_stale.load(), 0);
  for (int i = 0; i < 6; i++) {
    GLint min_filter = 0;
    GLint mag_filter = 0;
    glBindTexture(GL_TEXTURE_2D, g_display.texture_table[i]);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_filter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_filter);
    EXPECT_EQ(min_filter, GL_LINEAR) << "texture " << i;
    EXPECT_EQ(mag_filter, GL_LINEAR) << "texture " << i;
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  set_filter_mode(0);
  draw_upper_picture(kFormat565, picture_buffer(1, 1));
  GLint min_filter = 0;
  glBindTexture(GL_TEXTURE_2D, g_display.texture_table[0]);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_filter);
  EXPECT_EQ(min_filter, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
}

// An older upper picture, its quadrant colours moved round.
const Quadrants kOlderUpper{{{0, 0, 255}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}}};

// A pass that publishes the lower picture (a combined frame in 16-bit, a
// lower frame of alternate frames in 24-bit) leaves the upper picture shown
// as it was: a redraw after it (an idle pass here) shows the upper picture
// published last, not the older one in the pair's other buffer.
TEST_F(PictureDrawTest, RedrawAfterALowerPictureShowsTheNewestUpperPicture) {
  for (int32_t format : {kFormat565, kFormatRgba}) {
    SCOPED_TRACE(format);
    reset_display_state();
    g_display_settings.shown_colour_mode = format == kFormat565 ? 1 : 3;
    g_fill_format = format;
    g_fill_upper = &kOlderUpper;
    pass_with_synthesized_frame(format);
    g_fill_upper = &kUpperColours;
    pass_with_synthesized_frame(format);
    if (format == kFormatRgba) {
      RenderPlan lower = plan_for(3, 2, 4);
      lower.extract_lower = fill_lower;
      run_plan(lower, 0);
    }
    render_pass(0);
    expect_picture(g_display.upper_rect, 0, kUpperColours, "upper");
    expect_picture(g_display.lower_rect, 0, kLowerColours, "lower");
  }
}

// Each presented frame starts from black: a picture drawn by an earlier
// frame, or by a pass that presented nothing, does not show round the
// current pictures after the layout has shrunk.
TEST_F(PictureDrawTest, EarlierPicturesDoNotShowRoundTheCurrentOnes) {
  // Layout 1 (lower picture at 640..1280 x 0..480), then layout 0 turned
  // (the upper picture alone at 720..1200 x 140..940).
  pass_with_synthesized_frame(kFormat565);
  ASSERT_EQ(read_pixel(700, 30), kLowerColours.colour[2]);
  set_screen_layout(0);
  set_orientation(1);
  RenderPlan upper = plan_for(1, 1, 2);
  upper.extract_upper = fill_upper;
  run_plan(upper, 0);
  expect_picture(g_display.upper_rect, 1, kUpperColours, "upper");
  EXPECT_EQ(read_pixel(700, 30), (Rgb{0, 0, 0})) << "the earlier lower picture";

  // Under the 30 fps limit an even pass draws without presenting; the next
  // pass draws anew (after a layout change here) and presents only that.
  g_app.limit_30fps = 1;
  set_orientation(0);  // upper picture at 160..1760 x 60..1020
  g_app.frame_counter = 2;
  uint64_t presented = standin_frames();
  run_plan(upper, 0);
  EXPECT_EQ(standin_frames(), presented);
  set_orientation(1);
  g_app.frame_counter = 3;
  run_plan(upper, 0);
  EXPECT_EQ(standin_frames(), presented + 1);
  expect_picture(g_display.upper_rect, 1, kUpperColours, "upper");
  EXPECT_EQ(read_pixel(300, 500), (Rgb{0, 0, 0})) << "the skipped pass's picture";
}

TEST_F(PictureDrawTest, ZeroedBuffersDrawBlack) {
  // Fill the surface, then redraw the zeroed pictures of set-up over it, as
  // into a frame already begun (no clear of its own).
  glClearColor(1, 1, 1, 1);
  clear_surface();
  glClearColor(0, 0, 0, 1);
  g_display.clear_pending = 0;
  for (uint8_t* b : g_display.pictures.buffers) std::memset(b, 0, kPictureBytes);
  compose_frame();
  const FloatRect& u = g_display.upper_rect;
  EXPECT_EQ(read_pixel(static_cast<int>(u.x + u.width / 2), static_cast<int>(u.y + u.height / 2)),
            (Rgb{0, 0, 0}));
  EXPECT_EQ(read_pixel(2, 2), (Rgb{255, 255, 255}));
}

}  // namespace
