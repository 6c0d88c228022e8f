// YUV4MPEG2 output of the offline decoder.
#include "tools/quillon_decode/video_out.h"

#include <cerrno>

#if QV_HAVE_LIBYUV
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#endif

namespace {
constexpr size_t kPixels = static_cast<size_t>(kUprightWidth) * kUprightHeight;
}

VideoOut::VideoOut(FILE* file) : file_(file) {}

// Closes the file only if finish() has not, as on an early return from create() or main.
VideoOut::~VideoOut() {
  if (file_) fclose(file_);
}

std::unique_ptr<VideoOut> VideoOut::create(const std::string& path, int frames_per_second) {
#if QV_HAVE_LIBYUV
  FILE* f = fopen(path.c_str(), "wbe");
  if (!f) return nullptr;
  // From here the object owns f, so a failed header write below closes it through the destructor.
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<VideoOut> out(new VideoOut(f));
  // Square pixels, progressive, 4:4:4 planes, limited ("studio") range as
  // libyuv's BT.601 conversion writes them.
  if (fprintf(f, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C444 XCOLORRANGE=LIMITED\n", kUprightWidth, kUprightHeight,
              frames_per_second) < 0) {
    return nullptr;
  }
  // Sized once and reused for each frame: at 400 x 480, 192000 pixels take 768000 bytes of ARGB
  // and 576000 of planes.
  out->rgb_.resize(kUprightRgbBytes);
  out->argb_.resize(kPixels * 4);
  out->planes_.resize(kPixels * 3);
  return out;
#else
  (void)path;
  (void)frames_per_second;
  errno = ENOTSUP;
  return nullptr;
#endif
}

bool VideoOut::write_frame(const UprightPicture& upper, const UprightPicture& lower) {
#if QV_HAVE_LIBYUV
  compose_upright_screens(upper, lower, rgb_.data());
  uint8_t* y = planes_.data();
  // Without chroma subsampling each plane holds kPixels bytes, so U starts at 192000 and V at
  // 384000.
  uint8_t* u = y + kPixels;
  uint8_t* v = u + kPixels;
  // libyuv's "RAW" is R, G, B in memory; its "ARGB" B, G, R, A.
  libyuv::RAWToARGB(rgb_.data(), kUprightWidth * 3, argb_.data(), kUprightWidth * 4, kUprightWidth,
                    kUprightHeight);
  libyuv::ARGBToI444(argb_.data(), kUprightWidth * 4, y, kUprightWidth, u, kUprightWidth, v, kUprightWidth,
                     kUprightWidth, kUprightHeight);
  // The planes lie back to back in Y, U, V order, so one write covers them. A failure sticks:
  // later calls and finish() return false too.
  if (fputs("FRAME\n", file_) < 0 || fwrite(planes_.data(), 1, planes_.size(), file_) != planes_.size()) {
    failed_ = true;
  }
  return !failed_;
#else
  (void)upper;
  (void)lower;
  return false;
#endif
}

bool VideoOut::finish() {
  const bool closed = fclose(file_) == 0;
  // Keeps the destructor from closing twice; neither write_frame() nor finish() may be called
  // after this.
  file_ = nullptr;
  return closed && !failed_;
}
