// The display stand-in of this machine: its settings, the snapshot of a
// presented frame, and the set-up's assertion when no display can be made.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/display_settings.h"
#include "display/display_state.h"
#include "display/render_loop.h"
#include "display_fixture.h"
#include "platform/bcm_host.h"
#include "platform/display_standin.h"

namespace {

TEST(StandinSettings, ParsesDisplayChoice) {
  struct Case {
    const char* text;
    int ok;
    StandinSurface kind;
    uint32_t width, height;
  };
  const Case cases[] = {
      {nullptr, 1, StandinSurface::none, 0, 0},
      {"", 1, StandinSurface::none, 0, 0},
      {"x11", 1, StandinSurface::x11, 0, 0},
      {"offscreen:1920x1080", 1, StandinSurface::offscreen, 1920, 1080},
      {"offscreen:65535x1", 1, StandinSurface::offscreen, 65535, 1},
      {"offscreen:65536x1", 0, StandinSurface::none, 0, 0},
      {"offscreen:0x720", 0, StandinSurface::none, 0, 0},
      {"offscreen:1280x", 0, StandinSurface::none, 0, 0},
      {"offscreen:-1280x720", 0, StandinSurface::none, 0, 0},
      {"offscreen:1280x720 ", 0, StandinSurface::none, 0, 0},
      {"offscreen", 0, StandinSurface::none, 0, 0},
      {"X11", 0, StandinSurface::none, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    StandinDisplayConfig config;
    EXPECT_EQ(parse_standin_display(c.text, &config), c.ok);
    if (c.ok) {
      EXPECT_EQ(config.kind, c.kind);
      EXPECT_EQ(config.width, c.width);
      EXPECT_EQ(config.height, c.height);
    }
  }
}

TEST(StandinSettings, DisplaySizeFollowsTheSetting) {
  uint32_t w = 0;
  uint32_t h = 0;
  setenv("QUILLON_DISPLAY", "offscreen:800x600", 1);
  EXPECT_EQ(graphics_get_display_size(0, &w, &h), 0);
  EXPECT_EQ(w, 800u);
  EXPECT_EQ(h, 600u);
  EXPECT_LT(graphics_get_display_size(1, &w, &h), 0);
  setenv("QUILLON_DISPLAY", "offscreen:wide", 1);
  EXPECT_LT(graphics_get_display_size(0, &w, &h), 0);
  // Headless: with no X display the default is offscreen 1280 x 720.
  unsetenv("QUILLON_DISPLAY");
  unsetenv("DISPLAY");
  EXPECT_EQ(graphics_get_display_size(0, &w, &h), 0);
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 720u);
}

// Reads an 8-bit RGB PNG; empty on failure.
std::vector<uint8_t> read_rgb_png(const std::string& path, uint32_t* width, uint32_t* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  if ((image.format & PNG_FORMAT_FLAG_COLOR) == 0 || (image.format & PNG_FORMAT_FLAG_ALPHA) != 0) {
    png_image_free(&image);
    return {};
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  *width = image.width;
  *height = image.height;
  return rgb;
}

TEST(StandinSnapshot, WritesTheChosenFrameTopRowFirst) {
  std::string path = testing::TempDir() + "quillon_snapshot_test.png";
  std::remove(path.c_str());
  setenv("QUILLON_DISPLAY", "offscreen:64x48", 1);
  setenv("QUILLON_SNAPSHOT", path.c_str(), 1);
  setenv("QUILLON_SNAPSHOT_FRAME", "2", 1);
  setenv("LP_NUM_THREADS", "0", 1);
  reset_display_state();
  init_ogl();
  unsetenv("QUILLON_SNAPSHOT");
  unsetenv("QUILLON_SNAPSHOT_FRAME");
  glEnable(GL_SCISSOR_TEST);
  // Frame 1: all green. Frame 2: red bottom half, blue top half.
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  eglSwapBuffers(g_display.g_egl_display, g_display.g_egl_surface);
  glScissor(0, 0, 64, 24);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glScissor(0, 24, 64, 24);
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  eglSwapBuffers(g_display.g_egl_display, g_display.g_egl_surface);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0, 0, 0, 1);
  shutdown_display();

  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<uint8_t> rgb = read_rgb_png(path, &w, &h);
  ASSERT_FALSE(rgb.empty()) << path;
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 48u);
  auto at = [&](uint32_t x, uint32_t row) {
    const uint8_t* p = &rgb[(row * w + x) * 3];
    return Rgb{p[0], p[1], p[2]};
  };
  EXPECT_EQ(at(10, 0), (Rgb{0, 0, 255}));   // top row: the upper half
  EXPECT_EQ(at(10, 47), (Rgb{255, 0, 0}));  // bottom row
  std::remove(path.c_str());
}

// Set-up failures end the program with the viewer's assertion message.
TEST(InitOglDeathTest, NoDisplayEndsWithTheAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("QUILLON_DISPLAY", "nowhere", 1);
  EXPECT_DEATH(init_ogl(), "draw\\.c:682: init_ogl: Assertion `g_egl_display!=EGL_NO_DISPLAY' failed");
}

}  // namespace
