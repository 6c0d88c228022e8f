// Screen layouts: the worked results for known display sizes, the menu
// origin, the setters' cycling and the texture filter rules.
#include <gtest/gtest.h>

#include "core/display_settings.h"
#include "display/display_state.h"
#include "display/layout.h"
#include "display_fixture.h"

namespace {

// Checks the layout arithmetic and the display setters on shared state alone, without a GL
// surface. Each test starts from reset_display_state, gives a display size if it needs one, drives
// the setters, and reads the results back from g_display. The reset leaves the display size and a
// few flags as they were, so a test that depends on those sets them itself. Rectangles are in
// pixels with y counted upwards from the bottom edge.
struct LayoutCase {
  uint32_t width, height;
  int32_t orientation, layout, integer;
  float upper[4];
  // Layout 0 shows the upper picture alone, so its rows want four zeros here.
  float lower[4];
};

// (x, y, width, height), upper then lower.
const LayoutCase kLayoutCases[] = {
    {1920, 1080, 0, 0, 0, {60, 0, 1800, 1080}, {0, 0, 0, 0}},
    {1920, 1080, 0, 0, 1, {160, 60, 1600, 960}, {0, 0, 0, 0}},
    {1920, 1080, 0, 1, 0, {510, 540, 900, 540}, {600, 0, 720, 540}},
    {1920, 1080, 0, 1, 1, {560, 600, 800, 480}, {640, 0, 640, 480}},
    {1920, 1080, 0, 2, 1, {560, 450, 800, 480}, {800, 150, 320, 240}},
    {1920, 1080, 0, 3, 1, {360, 330, 1200, 720}, {800, 30, 320, 240}},
    {1920, 1080, 2, 1, 1, {560, 0, 800, 480}, {640, 600, 640, 480}},
    {1920, 1080, 1, 1, 1, {420, 140, 480, 800}, {1020, 220, 480, 640}},
    {1920, 1080, 3, 1, 1, {1020, 140, 480, 800}, {420, 220, 480, 640}},
    {1920, 1080, 1, 2, 1, {420, 140, 480, 800}, {1020, 380, 240, 320}},
    {1920, 1080, 1, 3, 0, {312, 0, 648, 1080}, {960, 396, 216, 288}},
    {1280, 720, 0, 1, 1, {440, 390, 400, 240}, {480, 90, 320, 240}},
    {1280, 720, 0, 2, 1, {240, 240, 800, 480}, {480, 0, 320, 240}},
    {1024, 768, 0, 0, 1, {112, 144, 800, 480}, {0, 0, 0, 0}},
    {1024, 768, 0, 0, 0, {0, 76.8f, 1024, 614.4f}, {0, 0, 0, 0}},
    {640, 480, 0, 0, 1, {120, 120, 400, 240}, {0, 0, 0, 0}},
    {2560, 2048, 0, 0, 1, {-120, 184, 2800, 1680}, {0, 0, 0, 0}},
    {900, 800, 1, 2, 1, {0, 0, 480, 800}, {420, 240, 240, 320}},
};

// Compares with a few units of float rounding allowed, since wants such as 76.8 and 614.4 have no
// exact float value. The checks do not abort, so one bad layout reports all its wrong fields.
void expect_rect(const FloatRect& r, const float want[4], const char* which) {
  EXPECT_FLOAT_EQ(r.x.load(), want[0]) << which << " x";
  EXPECT_FLOAT_EQ(r.y.load(), want[1]) << which << " y";
  EXPECT_FLOAT_EQ(r.width.load(), want[2]) << which << " width";
  EXPECT_FLOAT_EQ(r.height.load(), want[3]) << which << " height";
}

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_display_state(); }
};

// For 1920 x 1080, layout 0 with integer scaling, 400 x 240 grows four times to 1600 x 960,
// centred at ((1920 - 1600) / 2, (1080 - 960) / 2) = (160, 60). Rectangles may overhang the
// display: at 2560 x 2048 the width is 2800, so x is -120. They may also overlap: at 900 x 800
// turned, the upper one ends at x 480 and the lower one starts at 420.
TEST_F(LayoutTest, WorkedResults) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " orientation " << c.orientation
                                    << " layout " << c.layout << " integer " << c.integer);
    // The size is stored without a recompute, so set_orientation has to stay the last call before
    // the checks; it then sees the size, layout and scaling of this row.
    g_display.screen_width = c.width;
    g_display.screen_height = c.height;
    set_screen_layout(c.layout);
    set_integer_scale(c.integer ? 0 : 1);  // the menu value is 0 for integer scaling
    set_orientation(c.orientation);        // recomputes the layout
    expect_rect(g_display.upper_rect, c.upper, "upper");
    expect_rect(g_display.lower_rect, c.lower, "lower");
  }
}

TEST_F(LayoutTest, MenuOriginAndFloatSize) {
  use_display_size(1920, 1080);
  // The 512 x 248 menu panel is centred: (1920 - 512) / 2 = 704 and (1080 - 248) / 2 = 416.
  EXPECT_FLOAT_EQ(g_display.menu_origin_x.load(), 704.0f);
  EXPECT_FLOAT_EQ(g_display.menu_origin_y.load(), 416.0f);
  EXPECT_FLOAT_EQ(g_display.width_f.load(), 1920.0f);
  EXPECT_FLOAT_EQ(g_display.height_f.load(), 1080.0f);
}

TEST_F(LayoutTest, ZeroDisplaySizeGivesEmptyRectangles) {
  for (int32_t layout = 0; layout < 4; layout++) {
    for (int32_t orientation = 0; orientation < 4; orientation++) {
      use_display_size(0, 0);
      set_screen_layout(layout);
      set_orientation(orientation);
      // Exact comparison with zero also fails on NaN, which a zero divided by zero would leave
      // here.
      EXPECT_EQ(g_display.upper_rect.width.load(), 0.0f);
      EXPECT_EQ(g_display.upper_rect.height.load(), 0.0f);
      EXPECT_EQ(g_display.lower_rect.width.load(), 0.0f);
      EXPECT_EQ(g_display.lower_rect.height.load(), 0.0f);
    }
  }
}

TEST_F(LayoutTest, OutOfRangeLayoutActsAsZeroAndOrientationAsTurned) {
  use_display_size(1920, 1080);
  set_screen_layout(0);
  compute_layout();
  // Copied out of the atomics because the next compute_layout overwrites the rectangle.
  float upper0[4] = {g_display.upper_rect.x, g_display.upper_rect.y, g_display.upper_rect.width,
                     g_display.upper_rect.height};
  set_screen_layout(7);
  compute_layout();
  expect_rect(g_display.upper_rect, upper0, "layout 7");

  // Leaves layout 7 behind, so that both turned results come from the same valid layout.
  set_screen_layout(1);
  set_orientation(1);
  float turned[4] = {g_display.upper_rect.x, g_display.upper_rect.y, g_display.upper_rect.width,
                     g_display.upper_rect.height};
  set_orientation(5);
  // Orientation 5 has to match 1, not 3: both are turned, but at this size the upper picture
  // starts at x 420 for 1 and at 1020 for 3.
  expect_rect(g_display.upper_rect, turned, "orientation 5");
  EXPECT_EQ(extraction_orientation.load(), 5);  // passed on unchanged
  EXPECT_EQ(g_display.picture_tex_width.load(), 256);
}

TEST_F(LayoutTest, SettersCycle) {
  struct Cycle {
    void (*set)(int32_t);
    int32_t (*get)();
    int32_t start, next;
  };
  const Cycle cycles[] = {
      {set_screen_layout, get_screen_layout, 0, 1},
      {set_screen_layout, get_screen_layout, 3, 0},
      {set_orientation, get_orientation, 2, 3},
      {set_orientation, get_orientation, 3, 0},
      {set_filter_mode, get_filter_mode, 1, 2},
      {set_filter_mode, get_filter_mode, 2, 0},
      {set_integer_scale, get_integer_scale_menu_value, 0, 1},
      {set_integer_scale, get_integer_scale_menu_value, 1, 0},
  };
  for (const Cycle& c : cycles) {
    c.set(c.start);
    EXPECT_EQ(c.get(), c.start);
    // An argument of -1 steps to the next value and wraps after the last, for example layout 3 to
    // 0 or filter mode 2 to 0.
    c.set(-1);
    EXPECT_EQ(c.get(), c.next) << "from " << c.start;
  }
}

TEST_F(LayoutTest, OrientationSetsCropsTextureSizeAndExtraction) {
  struct Want {
    int32_t orientation, tex_w, tex_h;
    // Order is u, v, width, height. The negative height runs the crop from v = 240 down to 0, and
    // turned orientations swap the sides, so 400 x 240 becomes 240 x 400.
    int32_t upper[4], lower[4];
  };
  const Want wants[] = {
      {0, 512, 256, {0, 240, 400, -240}, {0, 240, 320, -240}},
      {1, 256, 512, {0, 400, 240, -400}, {0, 320, 240, -320}},
      {2, 512, 256, {0, 240, 400, -240}, {0, 240, 320, -240}},
      {3, 256, 512, {0, 400, 240, -400}, {0, 320, 240, -320}},
  };
  for (const Want& w : wants) {
    set_orientation(w.orientation);
    EXPECT_EQ(extraction_orientation.load(), w.orientation);
    EXPECT_EQ(g_display.picture_tex_width.load(), w.tex_w);
    EXPECT_EQ(g_display.picture_tex_height.load(), w.tex_h);
    const CropRect* crops[2] = {&g_display.upper_crop, &g_display.lower_crop};
    const int32_t* want_crops[2] = {w.upper, w.lower};
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(crops[i]->u.load(), want_crops[i][0]);
      EXPECT_EQ(crops[i]->v.load(), want_crops[i][1]);
      EXPECT_EQ(crops[i]->width.load(), want_crops[i][2]);
      EXPECT_EQ(crops[i]->height.load(), want_crops[i][3]);
    }
  }
}

TEST_F(LayoutTest, FilterRules) {
  struct Step {
    void (*set)(int32_t);
    int32_t arg;
    GLfloat filter;  // texture_filter afterwards
    int32_t stale;   // textures_stale afterwards
  };
  // Each row starts from filter_mode 2, integer scaling on, NEAREST, not stale.
  struct Case {
    const char* name;
    int32_t filter_mode;
    // Steps run in order on the same state, and a null setter ends the row early. In automatic
    // mode, menu value 1 switches integer scaling off and gives linear; 0 switches it on again and
    // gives nearest.
    Step steps[2];
  };
  const Case cases[] = {
      {"mode 0 is nearest", 2, {{set_filter_mode, 0, kFilterNearest, 1}, {nullptr, 0, 0, 0}}},
      {"mode 1 is linear", 2, {{set_filter_mode, 1, kFilterLinear, 1}, {nullptr, 0, 0, 0}}},
      {"auto follows scaling",
       2,
       {{set_integer_scale, 1, kFilterLinear, 1}, {set_integer_scale, 0, kFilterNearest, 1}}},
      {"mode 3 acts as auto",
       2,
       {{set_filter_mode, 3, kFilterNearest, 1}, {set_integer_scale, -1, kFilterLinear, 1}}},
      {"scaling leaves mode 0 alone", 0, {{set_integer_scale, -1, kFilterNearest, 0}, {nullptr, 0, 0, 0}}},
      {"scaling leaves mode 1 alone", 1, {{set_integer_scale, -1, kFilterLinear, 0}, {nullptr, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written directly rather than through the setters, so that the starting filter and stale flag
    // are exactly the ones set here.
    g_display_settings.integer_scale = 1;
    g_display_settings.filter_mode = c.filter_mode;
    // Has to agree with the starting mode, because the rows where scaling changes nothing expect
    // this value to survive with the stale flag still 0.
    g_display.texture_filter = c.filter_mode == 1 ? kFilterLinear : kFilterNearest;
    g_display.textures_stale = 0;
    for (const Step& s : c.steps) {
      if (s.set == nullptr) break;
      s.set(s.arg);
      EXPECT_EQ(g_display.texture_filter.load(), s.filter);
      EXPECT_EQ(g_display.textures_stale.load(), s.stale);
    }
  }
}

TEST_F(LayoutTest, ResolutionPrintedOnceWhenSizeKnown) {
  // Arms the one-time report; the unknown size below must print nothing and leave it armed.
  g_display.resolution_report = 1;
  g_display.display_size_known = 0;
  testing::internal::CaptureStdout();
  use_display_size(0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  g_display.display_size_known = 1;
  testing::internal::CaptureStdout();
  use_display_size(1920, 1080);
  // A second layout pass at the same size must add no second line to the captured output.
  compute_layout();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "display resolution= 1920 x 1080\r\n");
  // reset_display_state does not touch this flag, so it is put back here for later tests in the
  // same process.
  g_display.display_size_known = 0;
}

}  // namespace
