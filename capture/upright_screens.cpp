// The screenshot layout of both screens, from their upright pictures.
#include "capture/upright_screens.h"

#include <cstring>

namespace {

constexpr int kTextureWidth = 512;  // texels per row of an upright picture
constexpr int kScreenRows = 240;

void copy_screen(const UprightPicture& p, int columns, uint8_t* rgb, int left, int top) {
  for (int y = 0; y < kScreenRows; ++y) {
    // Rows are 512 texels apart however few columns are copied.
    const uint8_t* src = p.texels + static_cast<size_t>(y) * kTextureWidth * p.texel_bytes;
    // The lower screen's first row has top 240 and left 40, so it starts at byte (240 * 400 + 40)
    // * 3 = 288120.
    uint8_t* out = rgb + (static_cast<size_t>(top + y) * kUprightWidth + left) * 3;
    if (p.texel_bytes == 4) {
      for (int x = 0; x < columns; ++x) {
        out[3 * x] = src[4 * x];
        out[3 * x + 1] = src[4 * x + 1];
        out[3 * x + 2] = src[4 * x + 2];
      }
    } else {
      for (int x = 0; x < columns; ++x) {
        const unsigned v = src[2 * x] | src[2 * x + 1] << 8;
        const unsigned r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
        // Repeating the top bits makes full scale reach 255: red 31 gives 248 | 7, green 63 gives
        // 252 | 3.
        out[3 * x] = static_cast<uint8_t>(r << 3 | r >> 2);
        out[3 * x + 1] = static_cast<uint8_t>(g << 2 | g >> 4);
        out[3 * x + 2] = static_cast<uint8_t>(b << 3 | b >> 2);
      }
    }
  }
}

}  // namespace

void compose_upright_screens(const UprightPicture& upper, const UprightPicture& lower, uint8_t* rgb) {
  // Leaves black the margins beside the lower screen and any screen without texels.
  memset(rgb, 0, kUprightRgbBytes);
  if (upper.texels) copy_screen(upper, 400, rgb, 0, 0);
  if (lower.texels) copy_screen(lower, 320, rgb, kUprightLowerLeft, kScreenRows);
}
