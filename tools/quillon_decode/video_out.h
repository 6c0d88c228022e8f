// The offline decoder's video: a YUV4MPEG2 stream (the raw video format
// that ffmpeg and most encoders read) of 400 x 480 frames in the screenshot
// layout, 4:4:4 so that pixel art keeps its colours, BT.601 studio range,
// converted with libyuv.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture/upright_screens.h"

class VideoOut {
 public:
  // The file with its stream header, or nullptr (errno set) when it cannot
  // be written or this build has no libyuv (ENOTSUP).
  static std::unique_ptr<VideoOut> create(const std::string& path, int frames_per_second);
  ~VideoOut();

  // One frame: both screens composed upright (lower.texels nullptr: black).
  bool write_frame(const UprightPicture& upper, const UprightPicture& lower);
  // Flushes and closes the file; false when anything failed to write.
  bool finish();

 private:
  explicit VideoOut(FILE* file);
  FILE* file_;
  bool failed_ = false;
  std::vector<uint8_t> rgb_, argb_, planes_;
};
