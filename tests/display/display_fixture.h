// Shared by the display tests: resetting the display's process-wide state,
// a real Mesa surface (offscreen, software-rendered) for the GL tests, and
// pixel read-back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

// Puts settings, layout results, overlay state and the AppState fields the
// render loop uses back to their start values (display size untouched).
void reset_display_state();

// Sets a display size without GL and recomputes the layout.
void use_display_size(uint32_t width, uint32_t height);

using Rgb = std::array<int, 3>;

// Pixel at GL window coordinates (origin lower left) of the current surface.
Rgb read_pixel(int x, int y);

// A picture with a different, saturated colour in each quadrant of the
// upright picture (as a person sees the screen in orientation 0).
struct Quadrants {
  Rgb colour[4];  // top left, top right, bottom left, bottom right
};
extern const Quadrants kUpperColours;
extern const Quadrants kLowerColours;
// Quadrant of the upright picture's point (u right, v down, both 0..1).
int quadrant(double u, double v);

struct FloatRect;
// Checks that the picture shows at rect in orientation o: a point inside
// each quadrant has the quadrant's colour where that orientation puts it.
void expect_picture(const FloatRect& rect, int32_t o, const Quadrants& q, const char* which);

// Clears the surface to black at once (tests only; the display clears at
// the first draw after a swap).
void clear_surface();

// Render loop inputs: the capture mode and the type the decoder reports.
void decode_mode_for_test(int32_t mode);
void frame_type_for_test(int32_t type);
// Frames presented through the display stand-in so far.
uint64_t standin_frames();

// Suite with a live display: QUILLON_DISPLAY=offscreen:WIDTHxHEIGHT and
// init_ogl once per suite, shutdown_display at the end.
class GlDisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
};
