// The stream format table and the choice of extraction routine.
#include "core/stream_format.h"

namespace {

// A frame is 400 records, so 496-byte records give 198400 bytes. The last column is also a whole
// number of records and longer than a frame: 198896 is 401 times 496, 361376 is 491 times 736.
constexpr StreamFormat kFormats[] = {
    {1, 2, kRecordBytes565, kFrameRecords* kRecordBytes565, 0x3FFF, 0x3FFFFFFF, 198896},
    {1, 4, kRecordBytes565, kFrameRecords* kRecordBytes565, 0x3FFF, 0x3FFFFFFF, 243040},
    {1, 14, kRecordBytesCombined, kFrameRecords* kRecordBytesCombined, 0x1FFF, 0x1FFFFFFF, 479216},
    {3, 2, kRecordBytes888, kFrameRecords* kRecordBytes888, 0x3FFF, 0x3FFFFFFF, 360640},
    {3, 4, kRecordBytes888, kFrameRecords* kRecordBytes888, 0x3FFF, 0x3FFFFFFF, 361376},
};

}  // namespace

const StreamFormat* stream_format(int32_t mode, uint8_t code) {
  for (const StreamFormat& f : kFormats) {
    // The pointer leads into the constant table, so it stays valid and is not the caller's to
    // free.
    if (f.mode == mode && f.code == code) return &f;
  }
  return nullptr;
}

uint32_t frame_record_bytes(int32_t mode, int32_t frame_type) {
  if ((frame_type == 1 || frame_type == 2) && mode == 1) return kRecordBytes565;
  if ((frame_type == 1 || frame_type == 2) && mode == 3) return kRecordBytes888;
  if (frame_type == 4 && mode == 1) return kRecordBytesCombined;
  // Also the answer for type -1, when no frame has been found; a loop that steps by this length
  // must check for 0 or it never advances.
  return 0;
}

FrameExtraction frame_extraction(int32_t decode_mode_value, int32_t frame_type, int32_t rate_code) {
  // With rate code 4 the board sends the screens in alternate frames; with
  // the others a lower frame carries nothing to show.
  const bool alternating = rate_code == 4;
  if (decode_mode_value == 3) {
    switch (frame_type) {
      case 1: return {Extraction::upper_rgb888, Extraction::none, true};
      case 2: return {Extraction::none, alternating ? Extraction::lower_rgb888 : Extraction::none, true};
      default: return {Extraction::none, Extraction::none, false};
    }
  }
  switch (frame_type) {
    case 1: return {Extraction::upper_rgb565, Extraction::none, true};
    // One combined frame fills both pictures, whatever the rate code; in 24-bit mode type 4 takes
    // the default and counts as unhandled.
    case 4: return {Extraction::combined_upper, Extraction::combined_lower, true};
    case 2: return {Extraction::none, alternating ? Extraction::lower_rgb565 : Extraction::none, true};
    default: return {Extraction::none, Extraction::none, false};
  }
}
