// Both screens upright in one picture, as screenshots and the offline
// decoder's video show them: 400 x 480, the upper screen at the top, the
// lower screen centred below it (columns 40-359, rows 240-479), black
// elsewhere, whatever layout, orientation or scaling the display uses.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kUprightWidth = 400;
constexpr int kUprightHeight = 480;
constexpr int kUprightLowerLeft = 40;  // first column of the lower screen
constexpr size_t kUprightRgbBytes = static_cast<size_t>(kUprightWidth) * kUprightHeight * 3;

// One screen's picture as the extraction writes it in orientation 0: a
// texture 512 texels wide whose rows, top first, are the screen's rows;
// texels of 2 bytes (RGB565 as the board sends it) or 4 bytes (R, G, B,
// opaque alpha). texels nullptr: the screen is not shown (black).
struct UprightPicture {
  const uint8_t* texels = nullptr;
  int texel_bytes = 2;
};

// Any thread: writes the 400 x 480 picture as 8-bit R, G, B, top row first;
// RGB565 is widened by repeating each component's top bits.
void compose_upright_screens(const UprightPicture& upper, const UprightPicture& lower, uint8_t* rgb);
