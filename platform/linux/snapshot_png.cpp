// Writes a presented frame of the display stand-in as a PNG file.
#include <png.h>

#include <cstdio>
#include <memory>

#include "platform/linux/snapshot_png.h"

namespace {
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
}  // namespace

int write_snapshot_png(const char* path, const uint8_t* rgba_bottom_up, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return 0;
  size_t pixels = static_cast<size_t>(width) * height;
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[pixels * 3]);
  if (!rgb) return 0;
  for (size_t i = 0; i < pixels; i++) {
    rgb[i * 3 + 0] = rgba_bottom_up[i * 4 + 0];
    rgb[i * 3 + 1] = rgba_bottom_up[i * 4 + 1];
    rgb[i * 3 + 2] = rgba_bottom_up[i * 4 + 2];
  }
  // "e": O_CLOEXEC.
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "wbe"));
  if (!file) return 0;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  // GL reads rows bottom first; a negative stride makes libpng start at the
  // last row of the buffer, so the file has the top row first.
  png_int_32 stride = -static_cast<png_int_32>(width * 3);
  int ok = png_image_write_to_stdio(&image, file.get(), 0, rgb.get(), stride, nullptr);
  png_image_free(&image);
  if (!ok) return 0;
  return fflush(file.get()) == 0 ? 1 : 0;
}
