// Shared by the tests that check pictures taken from the stream (the
// extraction, the offline decoder, the screenshots): where the extraction
// puts a pixel in each orientation, what a 24-bit picture looks like after
// the 16-bit stream, the screenshot layout, and PNG files read back.
#pragma once

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// Where the extraction puts pixel i (0..239) of display line n (0..lines-1)
// in a buffer of the given orientation (0..3): upright, line n is column n
// and pixel i is row 239 - i.
inline void extraction_position(int orientation, int lines, int n, int i, int* x, int* y) {
  switch (orientation) {
    case 0:
      *x = n;
      *y = 239 - i;
      break;
    case 1:
      *x = 239 - i;
      *y = lines - 1 - n;
      break;
    case 2:
      *x = n;
      *y = i;
      break;
    default:
      *x = i;
      *y = lines - 1 - n;
      break;
  }
}

// What an RGB888 picture looks like after the 16-bit stream and the
// bit-replicating expansion back to eight bits.
inline std::vector<uint8_t> through_rgb565(const std::vector<uint8_t>& p) {
  std::vector<uint8_t> out(p.size());
  for (size_t k = 0; k < p.size(); k += 3) {
    const unsigned r = p[k] >> 3, g = p[k + 1] >> 2, b = p[k + 2] >> 3;
    out[k] = static_cast<uint8_t>(r << 3 | r >> 2);
    out[k + 1] = static_cast<uint8_t>(g << 2 | g >> 4);
    out[k + 2] = static_cast<uint8_t>(b << 3 | b >> 2);
  }
  return out;
}

// A synthesized picture as a stream of the given mode carries it: mode 1
// (16-bit) through RGB565, mode 3 (24-bit) as it is.
inline std::vector<uint8_t> as_streamed(int mode, const std::vector<uint8_t>& picture) {
  return mode == 1 ? through_rgb565(picture) : picture;
}

// The screenshot layout of the two upright RGB888 pictures: the upper one at
// the top, the lower one centred below, black elsewhere (an empty lower
// picture is all black).
inline std::vector<uint8_t> screenshot_layout(const std::vector<uint8_t>& upper,
                                              const std::vector<uint8_t>& lower) {
  std::vector<uint8_t> out(400 * 480 * 3, 0);
  std::copy(upper.begin(), upper.end(), out.begin());
  for (int y = 0; y < 240 && !lower.empty(); ++y) {
    std::copy_n(lower.begin() + y * 320 * 3, 320 * 3, out.begin() + ((240 + y) * 400 + 40) * 3);
  }
  return out;
}

// A PNG file as 8-bit RGB, top row first; false when it cannot be read.
inline bool read_png(const std::string& path, std::vector<uint8_t>* rgb, uint32_t* width, uint32_t* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(image));
  *width = image.width;
  *height = image.height;
  return png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr) != 0;
}

}  // namespace qvtest
