// The display stand-in of this machine: its settings (the choice of an X
// window, a KMS display or offscreen; KMS display devices are a fake's
// here), the snapshot of a presented frame, and the set-up's assertion when
// no display can be made.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/display_settings.h"
#include "display/display_state.h"
#include "display/draw.h"
#include "display/render_loop.h"
#include "display_fixture.h"
#include "platform/bcm_host.h"
#include "platform/linux/display_standin.h"
#include "platform/linux/kms_display.h"
#include "tests/support/fake_drm.h"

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

TEST(StandinSettings, ParsesKmsChoice) {
  struct Case {
    const char* text;
    int ok;
    const char* connector;
    uint32_t width, height;
  };
  const Case cases[] = {
      {"kms", 1, "", 0, 0},
      {"kms:HDMI-A-1", 1, "HDMI-A-1", 0, 0},
      {"kms@1920x1080", 1, "", 1920, 1080},
      {"kms:DSI-1@800x480", 1, "DSI-1", 800, 480},
      {"kms:", 0, "", 0, 0},
      {"kms:@800x480", 0, "", 0, 0},
      {"kms@800", 0, "", 0, 0},
      {"kms@0x480", 0, "", 0, 0},
      {"kms:HDMI-A-1@800x480x", 0, "", 0, 0},
      {"kmsx", 0, "", 0, 0},
      {"kms:Connector-with-a-name-of-32-char", 0, "", 0, 0},
      {"kms:Connector-with-a-name-of-31-cha", 1, "Connector-with-a-name-of-31-cha", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StandinDisplayConfig config;
    EXPECT_EQ(parse_standin_display(c.text, &config), c.ok);
    if (c.ok) {
      EXPECT_EQ(config.kind, StandinSurface::kms);
      EXPECT_STREQ(config.connector, c.connector);
      EXPECT_EQ(config.width, c.width);
      EXPECT_EQ(config.height, c.height);
    }
  }
}

// Reads the display size with the stand-in's settings; the lines printed
// on the way go to `printed`.
int32_t display_size(uint32_t* w, uint32_t* h, std::string* printed) {
  testing::internal::CaptureStderr();
  int32_t result = graphics_get_display_size(0, w, h);
  *printed = testing::internal::GetCapturedStderr();
  kms_close();
  return result;
}

TEST(StandinSettings, DisplaySizeFollowsTheSetting) {
  // Display devices are the fake's: none, then one with a display.
  fakedrm::FakeDrm fake;
  unsetenv("DISPLAY");
  uint32_t w = 0;
  uint32_t h = 0;
  std::string printed;
  setenv("QUILLON_DISPLAY", "offscreen:800x600", 1);
  EXPECT_EQ(graphics_get_display_size(0, &w, &h), 0);
  EXPECT_EQ(w, 800u);
  EXPECT_EQ(h, 600u);
  EXPECT_LT(graphics_get_display_size(1, &w, &h), 0);
  setenv("QUILLON_DISPLAY", "offscreen:wide", 1);
  EXPECT_LT(display_size(&w, &h, &printed), 0);
  EXPECT_EQ(printed,
            "QUILLON_DISPLAY: expected x11, kms[:CONNECTOR][@WIDTHxHEIGHT] or offscreen:WIDTHxHEIGHT\n");

  // The viewer without X: no display device, one line saying so and how to
  // choose one.
  unsetenv("QUILLON_DISPLAY");
  EXPECT_LT(display_size(&w, &h, &printed), 0);
  EXPECT_EQ(printed,
            "no display found (no X display, no connected display on /dev/dri/card*); choose one with "
            "QUILLON_DISPLAY=x11, kms[:CONNECTOR][@WIDTHxHEIGHT] or offscreen:WIDTHxHEIGHT\n");
  setenv("QUILLON_DISPLAY", "kms", 1);
  EXPECT_LT(display_size(&w, &h, &printed), 0);
  EXPECT_EQ(printed, "kms: no display device (/dev/dri/card*)\n");
  fake.cards = {
      fakedrm::console_card({fakedrm::mode(1920, 1080, 60, true), fakedrm::mode(1280, 720, 60, false)})};
  fake.cards[0].connectors[0].connected = false;
  EXPECT_LT(display_size(&w, &h, &printed), 0);
  EXPECT_EQ(printed, "kms: no connected display on /dev/dri/card*\n");

  // A connected display: the size of its preferred mode, or the mode asked
  // for, whether KMS is asked for or found.
  fake.cards[0].connectors[0].connected = true;
  for (const char* setting : {"", "kms", "kms:HDMI-A-1"}) {
    SCOPED_TRACE(setting);
    setenv("QUILLON_DISPLAY", setting, 1);
    EXPECT_EQ(display_size(&w, &h, &printed), 0) << printed;
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
  }
  setenv("QUILLON_DISPLAY", "kms@1280x720", 1);
  EXPECT_EQ(display_size(&w, &h, &printed), 0) << printed;
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 720u);

  // The demo and the tests: offscreen 1280 x 720 without X, never the
  // machine's screen unless asked for.
  standin_default_to_offscreen();
  unsetenv("QUILLON_DISPLAY");
  fake.clear_log();
  EXPECT_EQ(display_size(&w, &h, &printed), 0) << printed;
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 720u);
  EXPECT_TRUE(fake.log.empty()) << testing::PrintToString(fake.log);
  setenv("QUILLON_DISPLAY", "kms", 1);
  EXPECT_EQ(display_size(&w, &h, &printed), 0) << printed;
  EXPECT_EQ(w, 1920u);
  unsetenv("QUILLON_DISPLAY");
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

// A display another program holds (a desktop): one line, then the same
// failure, not a wait.
TEST(InitOglDeathTest, ADisplayHeldByAnotherProgramEndsWithOneLineAndTheAssertion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fakedrm::FakeDrm fake;
  fake.cards = {fakedrm::console_card({fakedrm::mode(1920, 1080, 60, true)})};
  fake.cards[0].master = false;
  fake.cards[0].can_become_master = false;
  unsetenv("DISPLAY");
  for (const char* setting : {"kms", ""}) {
    SCOPED_TRACE(setting);
    setenv("QUILLON_DISPLAY", setting, 1);
    EXPECT_DEATH(init_ogl(),
                 "^kms: /dev/dri/card0 is in use by another program \\(a desktop\\?\\); stop it, or draw in "
                 "its window with QUILLON_DISPLAY=x11\n"
                 ".*draw\\.c:682: init_ogl: Assertion `g_egl_display!=EGL_NO_DISPLAY' failed");
  }
}

}  // namespace
