// The capture stream's formats: the line record sizes, the byte sizes and
// masks the decoder uses per (decode_mode, rate code), and which extraction
// routine gives each screen's picture of a found frame. The render loop, the
// audio thread, the offline decoder and the kernel lane's guest all take
// these from here.
#pragma once

#include <cstdint>

// Bytes of one line record: a 16-byte header, then the line's pixels.
constexpr uint32_t kRecordBytes565 = 496;       // 16-bit lines of one screen (rate codes 2 and 4)
constexpr uint32_t kRecordBytes888 = 736;       // 24-bit lines of one screen
constexpr uint32_t kRecordBytesCombined = 976;  // 16-bit lines of both screens (rate code 14)
// Line records of one frame.
constexpr uint32_t kFrameRecords = 400;

// Byte sizes and masks of one (decode_mode, rate code) combination.
struct StreamFormat {
  int32_t mode;
  uint8_t code;
  uint32_t record_bytes;
  uint32_t frame_bytes;
  uint32_t sync_mask;
  uint32_t marker_mask;
  uint32_t validation_depth;
};
// The row for (mode, code), or nullptr for a combination the board never
// sends (mode 3 with code 14) or an unknown value.
const StreamFormat* stream_format(int32_t mode, uint8_t code);

// Record length of a found frame of `frame_type` in capture mode `mode`
// (what the sound extraction steps by); 0 for a combination that has none.
uint32_t frame_record_bytes(int32_t mode, int32_t frame_type);

// The extraction routines of capture/extract.h, by name.
enum class Extraction : uint8_t {
  none,
  upper_rgb565,
  lower_rgb565,
  upper_rgb888,
  lower_rgb888,
  combined_upper,
  combined_lower,
};

// Which routine fills the upper and the lower picture for a found frame.
struct FrameExtraction {
  Extraction upper;
  Extraction lower;
  // false for a frame type the capture mode never sends (the render loop
  // shows its unhandled-frame legend); a lower frame outside the
  // alternating rate code is handled, with nothing to extract.
  bool handled;
};
// decode_mode_value: 3 for the 24-bit capture, anything else is 16-bit.
FrameExtraction frame_extraction(int32_t decode_mode_value, int32_t frame_type, int32_t rate_code);
