// Overlays on a real Mesa surface of 1920 x 1080: legends and their choice,
// the frame-rate digits, the menu panel with markers, cursor bar, value
// highlight, restart strip and darkened rows. The artwork is a synthetic
// image whose regions each hold one known grey level, so every region's
// place can be read back exactly; one test checks the committed artwork.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "display/display_state.h"
#include "display/overlays.h"
#include "display/render_loop.h"
#include "display_fixture.h"

namespace {

constexpr int kPanelGrey = 60;
constexpr int kStripGrey = 90;
constexpr int kMarkerGrey = 200;
constexpr int kIdleGrey = 110;
constexpr int kUnhandledGrey = 130;
constexpr int kOfflineGrey = 150;
int digit_grey(int d) { return 10 + 10 * d; }

void paint(const ArtRegion& r, int grey) {
  int top = r.v + r.height;
  for (int row = top; row < r.v; row++) {
    for (int col = r.u; col < r.u + r.width; col++) {
      g_display.graphics_image[row * kGraphicsImageSide + col] = static_cast<uint8_t>(grey);
    }
  }
}

void paint_synthetic_artwork() {
  std::fill(g_display.graphics_image, g_display.graphics_image + kGraphicsImageBytes, 0);
  paint(kMenuPanelRestartRegion, kStripGrey);
  paint(kMenuPanelRegion, kPanelGrey);
  paint(kValueMarkerRegion, kMarkerGrey);
  paint(kIdleLegendRegion, kIdleGrey);
  paint(kUnhandledLegendRegion, kUnhandledGrey);
  paint(kOfflineLegendRegion, kOfflineGrey);
  for (int d = 0; d < 10; d++) paint(digit_region(d), digit_grey(d));
}

Rgb grey(int g) { return {g, g, g}; }

class OverlayTest : public GlDisplayTest {
 protected:
  void SetUp() override {
    GlDisplayTest::SetUp();
    paint_synthetic_artwork();
    // Pictures out of the way of the legend: layout 1, integer scaling.
    for (uint8_t* b : g_display.pictures.buffers) std::fill(b, b + kPictureBytes, 0);
  }
};

TEST_F(OverlayTest, LegendChoiceAndPlace) {
  struct Case {
    const char* name;
    int signalled;
    int32_t device_waiting;
    int grey;
    int width;
  };
  const Case cases[] = {
      {"offline", 0, 1, kOfflineGrey, 424},
      {"idle", 0, 0, kIdleGrey, 200},
      {"unhandled frame type", 1, 0, kUnhandledGrey, 276},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_surface();
    g_display_settings.device_waiting = c.device_waiting;
    decode_mode_for_test(1);
    frame_type_for_test(7);
    uint64_t presented = standin_frames();
    render_pass(c.signalled);
    EXPECT_EQ(standin_frames(), presented + 1);
    // Upper-left corner 32 px from the left and top edges: (32, 1008) .. (32 + w, 1048).
    EXPECT_EQ(read_pixel(32, 1008), grey(c.grey));
    EXPECT_EQ(read_pixel(32 + c.width - 1, 1047), grey(c.grey));
    EXPECT_EQ(read_pixel(31, 1020), grey(0));
    EXPECT_EQ(read_pixel(32 + c.width, 1020), grey(0));
    EXPECT_EQ(read_pixel(40, 1048), grey(0));
    EXPECT_EQ(read_pixel(40, 1007), grey(0));
  }
  EXPECT_EQ(g_app.fps_frames.load(), 0);  // neither idle nor unhandled passes count
}

// A legend drawn before the stream came must not stay beside the pictures in
// the buffers it was drawn into (a page-flipped screen has several): a live
// frame is cleared before its first drawing, and with the screens in
// alternate frames that is before the lower picture that waits for the upper
// one, never between the two.
TEST_F(OverlayTest, LiveFramesClearTheLegendLeftBesideThePictures) {
  const Rgb marker{255, 0, 0};
  auto mark = [&] {
    glEnable(GL_SCISSOR_TEST);
    glScissor(1900, 10, 4, 4);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 0, 1);
    glDisable(GL_SCISSOR_TEST);
  };
  for (int32_t code : {14, 4}) {
    SCOPED_TRACE(code);
    clear_surface();
    g_display_settings.device_waiting = 1;
    render_pass(0);
    ASSERT_EQ(read_pixel(32, 1008), grey(kOfflineGrey));
    g_display_settings.device_waiting = 0;
    decode_mode_for_test(1);
    fpga_rate_code = static_cast<uint8_t>(code);
    if (code == 4) {
      frame_type_for_test(2);
      render_pass(1);  // the lower picture, waiting for the upper frame
      mark();          // stands for what it drew
    }
    frame_type_for_test(code == 4 ? 1 : 4);
    uint64_t presented = standin_frames();
    render_pass(1);
    EXPECT_EQ(standin_frames(), presented + 1);
    EXPECT_EQ(read_pixel(32, 1008), grey(0));
    EXPECT_EQ(read_pixel(200, 1030), grey(0));
    if (code == 4) {
      EXPECT_EQ(read_pixel(1901, 11), marker);
    }
  }
}

TEST_F(OverlayTest, FrameRateDigits) {
  struct Case {
    int32_t value;
    int tens, ones;  // -1: nothing drawn
  };
  const Case cases[] = {{60, 6, 0}, {5, 0, 5}, {99, 9, 9}, {0, -1, -1}, {100, -1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    clear_surface();
    set_fps_value(c.value);
    compose_frame();
    // Tens at (W - 62, 2), ones at (W - 30, 2), each 32 x 40.
    EXPECT_EQ(read_pixel(1858, 2), grey(c.tens < 0 ? 0 : digit_grey(c.tens)));
    EXPECT_EQ(read_pixel(1889, 41), grey(c.tens < 0 ? 0 : digit_grey(c.tens)));
    EXPECT_EQ(read_pixel(1890, 2), grey(c.ones < 0 ? 0 : digit_grey(c.ones)));
    EXPECT_EQ(read_pixel(1919, 41), grey(c.ones < 0 ? 0 : digit_grey(c.ones)));
    EXPECT_EQ(read_pixel(1857, 20), grey(0));
    EXPECT_EQ(read_pixel(1870, 42), grey(0));
  }
}

void open_menu(int32_t item, int32_t value, std::initializer_list<int32_t> settings) {
  std::atomic<int32_t> values[9] = {};
  int i = 0;
  for (int32_t s : settings) values[i++] = s;
  menu_show(1, item, value, values);
}

int brightened(int dst, int src) { return std::min(255, dst + dst * src / 255); }

void expect_near(const Rgb& got, const Rgb& want, const char* what) {
  for (int ch = 0; ch < 3; ch++) EXPECT_NEAR(got[ch], want[ch], 2) << what << " channel " << ch;
}

TEST_F(OverlayTest, MenuPanelCursorMarkersAndHighlight) {
  set_fps_value(60);  // not drawn while the menu is open
  open_menu(0, 2, {1, 0, 0, 1, 0, 2, 0, 1, 0});
  compose_frame();
  // Panel at (704, 416), 512 x 248.
  EXPECT_EQ(read_pixel(704, 416), grey(kPanelGrey));
  EXPECT_EQ(read_pixel(1215, 663), grey(kPanelGrey));
  EXPECT_EQ(read_pixel(703, 500), grey(0));
  EXPECT_EQ(read_pixel(800, 415), grey(0));
  EXPECT_EQ(read_pixel(800, 664), grey(0));
  // Cursor bar of item 0 at (709, 637), 504 x 22: blue tint, dst x (1 + src).
  int tinted = brightened(kPanelGrey, 175);
  expect_near(read_pixel(709, 637), {kPanelGrey, kPanelGrey, tinted}, "bar lower left");
  expect_near(read_pixel(1212, 658), {kPanelGrey, kPanelGrey, tinted}, "bar upper right");
  EXPECT_EQ(read_pixel(708, 645), grey(kPanelGrey));
  EXPECT_EQ(read_pixel(1213, 645), grey(kPanelGrey));
  EXPECT_EQ(read_pixel(1000, 659), grey(kPanelGrey));
  // Marker of row 0 (value 1) at (947, 641), 16 x 16, under the bar.
  expect_near(read_pixel(947, 641), {kMarkerGrey, kMarkerGrey, brightened(kMarkerGrey, 175)}, "marker row 0");
  expect_near(read_pixel(962, 656), {kMarkerGrey, kMarkerGrey, brightened(kMarkerGrey, 175)},
              "marker row 0 far corner");
  expect_near(read_pixel(946, 645), {kPanelGrey, kPanelGrey, tinted}, "left of marker");
  // Marker of row 5 (value 2: x 400) at y = 1080 - (416 + 23 + 135) = 506.
  EXPECT_EQ(read_pixel(704 + 403, 506), grey(kMarkerGrey));
  // Row 8 has no marker; its value-0 place stays panel.
  EXPECT_EQ(read_pixel(704 + 163, 1080 - (416 + 23 + 216)), grey(kPanelGrey));
  // Value highlight: row 0, value 2 (x 320, width 78), green over the blue bar.
  int green = brightened(kPanelGrey, 175);
  expect_near(read_pixel(704 + 320, 640), {kPanelGrey, green, tinted}, "highlight left");
  expect_near(read_pixel(704 + 397, 640), {kPanelGrey, green, tinted}, "highlight right");
  expect_near(read_pixel(704 + 398, 640), {kPanelGrey, kPanelGrey, tinted}, "past highlight");
  // No frame-rate digits under the open menu.
  EXPECT_EQ(read_pixel(1870, 20), grey(0));
  EXPECT_EQ(glIsEnabled(GL_BLEND), GL_FALSE);
}

TEST_F(OverlayTest, RestartStripExtendsThePanelDownwards) {
  open_menu(3, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0});
  g_display_settings.restart_note = 1;
  compose_frame();
  // Drawn at (704, 394), 512 x 270: top edge unchanged, 22 more rows below.
  EXPECT_EQ(read_pixel(800, 394), grey(kStripGrey));
  EXPECT_EQ(read_pixel(800, 415), grey(kStripGrey));
  EXPECT_EQ(read_pixel(800, 416), grey(kPanelGrey));
  EXPECT_EQ(read_pixel(800, 663), grey(kPanelGrey));
  EXPECT_EQ(read_pixel(800, 664), grey(0));
  EXPECT_EQ(read_pixel(800, 393), grey(0));
  // Rows keep their places: cursor bar of item 3 at y = 1080 - (416 + 27 + 81) = 556.
  expect_near(read_pixel(709, 556), {kPanelGrey, kPanelGrey, brightened(kPanelGrey, 175)}, "bar");
}

TEST_F(OverlayTest, OldBoardsDarkenRowsThreeAndSix) {
  for (int32_t generation : {2, 3}) {
    SCOPED_TRACE(generation);
    clear_surface();
    g_display.menu_board_generation = generation;
    open_menu(0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0});
    compose_frame();
    int row3 = 1080 - (416 + 27 + 81);
    int row6 = 1080 - (416 + 27 + 162);
    Rgb want = generation <= 2 ? grey(kPanelGrey * 127 / 255) : grey(kPanelGrey);
    expect_near(read_pixel(1000, row3 + 10), want, "row 3");
    expect_near(read_pixel(1000, row6 + 10), want, "row 6");
    EXPECT_EQ(read_pixel(1000, row3 - 3), grey(kPanelGrey));  // row 4 untouched
  }
}

// Every presented frame starts from black. With layout 1 at 1920 x 1080 the
// pictures leave the legend's corner, the band between them (where the menu
// panel lies) and the digits' corner bare: the start-up legend, a closed
// menu and a switched-off frame-rate figure must not stay there.
TEST_F(OverlayTest, NothingOutlivesTheFrameThatDrewIt) {
  const int band_x = 706, band_y = 540;  // panel (704..1215, 416..663), between the pictures
  ASSERT_LT(band_y, g_display.upper_rect.y.load());
  ASSERT_GT(band_y, g_display.lower_rect.y.load() + g_display.lower_rect.height.load());
  decode_mode_for_test(1);
  fpga_rate_code = 14;
  frame_type_for_test(4);

  render_pass(0);  // the start-up screen
  ASSERT_EQ(read_pixel(40, 1020), grey(kOfflineGrey));
  g_display_settings.device_waiting = 0;
  render_pass(1);  // live
  EXPECT_EQ(read_pixel(40, 1020), grey(0)) << "start-up legend";

  open_menu(0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0});
  render_pass(1);
  ASSERT_EQ(read_pixel(band_x, band_y), grey(kPanelGrey));
  std::atomic<int32_t> closed[9] = {};
  menu_show(0, 0, 0, closed);
  render_pass(1);
  EXPECT_EQ(read_pixel(band_x, band_y), grey(0)) << "closed menu";

  g_app.show_fps = 1;
  set_fps_value(60);
  render_pass(1);
  ASSERT_EQ(read_pixel(1870, 20), grey(digit_grey(6)));
  g_app.show_fps = 0;  // the figure goes at the next pass
  render_pass(1);
  EXPECT_EQ(read_pixel(1870, 20), grey(0)) << "frame-rate digits";
}

TEST_F(OverlayTest, MenuTimeOutClosesTheOverlay) {
  std::atomic<int32_t> values[9] = {};
  menu_show(1, 4, 1, values);
  g_app.menu_open = 1;
  g_app.menu_timeout = 2;
  g_app.menu_item = 4;
  g_app.menu_value = 1;
  frame_type_for_test(-1);
  render_pass(1);
  EXPECT_EQ(g_app.menu_open.load(), 1);
  EXPECT_EQ(g_menu_state_copy.open.load(), 1);
  render_pass(1);
  EXPECT_EQ(g_app.menu_open.load(), 0);
  EXPECT_EQ(g_menu_state_copy.open.load(), 0);
  EXPECT_EQ(g_menu_state_copy.item.load(), 4);
  EXPECT_EQ(g_menu_state_copy.value.load(), 1);
}

std::vector<uint8_t> read_committed_artwork() {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, QV_ARTWORK_PNG)) return {};
  if (image.width != kGraphicsImageSide || image.height != kGraphicsImageSide) {
    png_image_free(&image);
    return {};
  }
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> texels(kGraphicsImageBytes);
  if (!png_image_finish_read(&image, nullptr, texels.data(), 0, nullptr)) return {};
  return texels;
}

// Set-up unpacks the packed artwork (resource 0x100002) into graphics_image.
using ArtworkSetUpTest = GlDisplayTest;
TEST_F(ArtworkSetUpTest, SetUpLoadsThePackedArtwork) {
  std::vector<uint8_t> texels = read_committed_artwork();
  ASSERT_EQ(texels.size(), kGraphicsImageBytes) << QV_ARTWORK_PNG;
  EXPECT_TRUE(std::equal(texels.begin(), texels.end(), g_display.graphics_image));
}

// The committed artwork: a 512 x 512 grey image with something in every
// region the overlays draw.
TEST(Artwork, CommittedImageHasEveryRegion) {
  std::vector<uint8_t> texels = read_committed_artwork();
  ASSERT_EQ(texels.size(), kGraphicsImageBytes) << QV_ARTWORK_PNG;
  auto region_has_text = [&](const ArtRegion& r) {
    int low = 255;
    int high = 0;
    for (int row = r.v + r.height; row < r.v; row++) {
      for (int col = r.u; col < r.u + r.width; col++) {
        low = std::min<int>(low, texels[row * kGraphicsImageSide + col]);
        high = std::max<int>(high, texels[row * kGraphicsImageSide + col]);
      }
    }
    return high - low > 100;
  };
  EXPECT_TRUE(region_has_text(kMenuPanelRegion));
  EXPECT_TRUE(region_has_text(kMenuPanelRestartRegion));
  EXPECT_TRUE(region_has_text(kValueMarkerRegion));
  EXPECT_TRUE(region_has_text(kIdleLegendRegion));
  EXPECT_TRUE(region_has_text(kUnhandledLegendRegion));
  EXPECT_TRUE(region_has_text(kOfflineLegendRegion));
  for (int d = 0; d < 10; d++) EXPECT_TRUE(region_has_text(digit_region(d))) << d;
  // Every menu row's value labels lie inside their spans.
  for (int row = 0; row < kMenuItems; row++) {
    for (int v = 0; v < 4; v++) {
      const MenuSpan& s = kMenuSettings[row].spans[v];
      if (s.width == 0) continue;
      ArtRegion label{s.x, 5 + kMenuRowPitch * row + 22, s.width, -22, 0, 0};
      EXPECT_TRUE(region_has_text(label)) << "row " << row << " value " << v;
    }
  }
}

}  // namespace
