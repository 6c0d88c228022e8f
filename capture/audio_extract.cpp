// Sound sample extraction: the board writes its newest stereo sample and a
// running 9-bit sample count into both groups of every line header; each
// group yields as many sample frames as the count advanced since the
// previous group, so the output follows the board's sample rate whatever
// the line rate is.
#include "capture/audio_extract.h"

#include <cstring>

#include "capture/decoder.h"

namespace {

// Counter word of the last group written in full. Audio thread only.
uint16_t g_last_counter = 0xFFFF;

// A count jump above this (lost data, a restarted stream) is not filled in.
constexpr uint32_t kMaxRepeat = 32;

}  // namespace

// Audio thread, once after the renderer is created.
void reset_audio_extraction() { g_last_counter = 0xFFFF; }

uint16_t audio_last_counter() { return g_last_counter; }

// Audio thread.
uint32_t extract_audio_samples(int32_t mode, uint8_t* buffer, uint32_t capacity) {
  // One read: the type that picks the record length belongs to this start.
  const FrameHandover handover = current_frame();
  const int32_t type = handover.frame_type;
  const uint32_t frame = handover.frame_start;
  uint32_t record_bytes = 0;
  if ((type == 1 || type == 2) && mode == 1) {
    record_bytes = 496;
  } else if ((type == 1 || type == 2) && mode == 3) {
    record_bytes = 736;
  } else if (type == 4 && mode == 1) {
    record_bytes = 976;
  }
  // Whole sample frames only: a capacity below 4 bytes takes nothing.
  capacity &= ~3u;
  if (record_bytes == 0 || capacity == 0) return 0;

  uint32_t written = 0;
  uint32_t p = frame + 4;
  for (int record = 0; record < 400; ++record) {
    for (uint32_t g = 0; g < 2; ++g) {
      uint8_t group[6];
      for (uint32_t b = 0; b < 6; ++b) group[b] = capture_ring[(p + 6 * g + b) & kRingMask];
      const uint16_t counter = static_cast<uint16_t>(group[0] | group[1] << 8);
      uint32_t d = static_cast<uint32_t>(counter - g_last_counter) & 0x1FF;
      if (d > kMaxRepeat) d = kMaxRepeat;
      for (uint32_t k = 0; k < d; ++k) {
        memcpy(buffer + written, group + 2, 4);  // left then right, as sent
        written += 4;
        if (written >= capacity) return capacity;
      }
      g_last_counter = counter;
    }
    p += record_bytes;
  }
  return written;
}
