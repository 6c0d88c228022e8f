// Display test fixture: state reset, offscreen Mesa surface, read-back.
#include "display_fixture.h"

#include <cstdlib>

#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "controls/menu.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "display/display_state.h"
#include "display/draw.h"
#include "display/layout.h"
#include "display/render_loop.h"
#include "platform/linux/display_standin.h"
#include "platform/testing/display_trace.h"

void reset_display_state() {
  DisplayState& d = g_display;
  DisplaySettings& s = g_display_settings;
  s.screen_layout = 1;
  s.integer_scale = 1;
  s.filter_mode = 2;
  set_orientation(0);
  d.texture_filter = kFilterNearest;
  s.shown_colour_mode = 1;
  d.fps_value = 0;
  s.device_waiting = 1;
  s.restart_note = 0;
  d.menu_board_generation = 3;
  g_menu_state_copy.open = 0;
  g_menu_state_copy.item = 0;
  g_menu_state_copy.value = 0;
  for (auto& v : g_menu_state_copy.settings) v = 0;
  d.upper_drawn = 0;
  d.lower_drawn = 0;
  compute_layout();
  g_app.render_running = 1;
  g_app.menu_open = 0;
  g_app.menu_timeout = 0;
  g_app.menu_item = 0;
  g_app.menu_value = 0;
  g_app.frame_counter = 0;
  g_app.show_fps = 0;
  g_app.fps_frames = 0;
  g_app.limit_30fps = 0;
  decode_mode = 1;
  fpga_rate_code = 14;
  g_render_sources.frame = current_frame;
}

namespace {
std::atomic<int32_t> g_test_frame_type{-1};
// The decoder's frame start with the test's type.
FrameHandover test_frame() { return {current_frame_start(), g_test_frame_type.load()}; }
}  // namespace

void decode_mode_for_test(int32_t mode) { decode_mode = mode; }
void frame_type_for_test(int32_t type) {
  g_test_frame_type = type;
  g_render_sources.frame = test_frame;
}
uint64_t standin_frames() { return standin_presented_frames(); }

void use_display_size(uint32_t width, uint32_t height) {
  g_display.screen_width = width;
  g_display.screen_height = height;
  compute_layout();
}

Rgb read_pixel(int x, int y) {
  uint8_t px[4] = {};
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  return {px[0], px[1], px[2]};
}

const Quadrants kUpperColours{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};
const Quadrants kLowerColours{{{255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {255, 0, 0}}};

int quadrant(double u, double v) { return (u < 0.5 ? 0 : 1) + (v < 0.5 ? 0 : 2); }

namespace {
// Where the upright picture's point (u right, v down) shows up, in the
// rectangle's own terms (c right, r down).
void displayed(int32_t o, double u, double v, double* c, double* r) {
  switch (o) {
    case 0:
      *c = u;
      *r = v;
      break;
    case 1:
      *c = v;
      *r = 1 - u;
      break;  // turned anticlockwise: top edge at the left
    case 2:
      *c = u;
      *r = 1 - v;
      break;  // mirrored top to bottom
    default:
      *c = 1 - v;
      *r = 1 - u;
      break;  // turned, mirrored left to right
  }
}
}  // namespace

void expect_picture(const FloatRect& rect, int32_t o, const Quadrants& q, const char* which) {
  ASSERT_GT(rect.width.load(), 0.0f) << which;
  const double at[2] = {0.15, 0.85};
  for (double u : at) {
    for (double v : at) {
      double c = 0;
      double r = 0;
      displayed(o, u, v, &c, &r);
      int x = static_cast<int>(rect.x.load() + c * rect.width.load());
      int y = static_cast<int>(rect.y.load() + (1 - r) * rect.height.load());
      EXPECT_EQ(read_pixel(x, y), q.colour[quadrant(u, v)])
          << which << " corner u " << u << " v " << v << " at " << x << "," << y;
    }
  }
}

void clear_surface() { glClear(GL_COLOR_BUFFER_BIT); }

void GlDisplayTest::SetUpTestSuite() {
  setenv("QUILLON_DISPLAY", "offscreen:1920x1080", 1);
  unsetenv("QUILLON_SNAPSHOT");
  // One rasterizer thread: the machine is small and the tests want
  // deterministic, sanitizer-friendly GL.
  setenv("LP_NUM_THREADS", "0", 1);
  // The software rasterizer even where a GPU render node exists, so that
  // read-back values are the same on every machine.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  init_ogl();
}

void GlDisplayTest::TearDownTestSuite() { shutdown_display(); }

void GlDisplayTest::SetUp() {
  reset_display_state();
  clear_surface();
}
