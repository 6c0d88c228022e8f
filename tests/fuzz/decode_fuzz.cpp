// Fuzz target: arbitrary bytes in arbitrary chunk sizes through
// decode_stream, and every frame it reports through all six extraction
// routines and the sound extraction, under ASan and UBSan.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/audio_extract.h"
#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "capture/extract.h"
#include "decode_fuzz_input.h"
#include "display/layout.h"

// The display owns this word in the viewer; the fuzz build links only the
// capture code.
std::atomic<int32_t> extraction_orientation{0};

namespace {

std::vector<uint8_t>& picture() {
  static std::vector<uint8_t> buffer(512 * 1024);  // a picture buffer's size
  return buffer;
}

uint32_t g_capacity = 8192;

void extract_everything(void*) {
  uint8_t* dst = picture().data();
  const uint32_t start = current_frame_start();
  extract_upper_rgb888(dst, start);
  extract_lower_rgb888(dst, start);
  extract_upper_rgb565(dst, start);
  extract_lower_rgb565(dst, start);
  extract_combined_upper(dst, start);
  extract_combined_lower(dst, start);
  static std::vector<uint8_t> sound(8192);
  for (int32_t mode : {1, 3}) {
    const uint32_t n = extract_audio_samples(mode, sound.data(), g_capacity);
    if (n > (g_capacity & ~3u) || n % 4) __builtin_trap();
  }
}

void no_sleep(uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < qvfuzz::kHeaderBytes) return 0;
  const int mode = (data[0] & 1) ? 3 : 1;
  const int code_index = (data[0] >> 1) & 3;
  const uint8_t code = code_index < 3 ? qvfuzz::kCodes[code_index] : static_cast<uint8_t>(data[0] >> 3);
  extraction_orientation = qvfuzz::kOrientations[data[1] % 6];
  set_extraction_baseline(data[1] >> 7);
  const uint32_t chunk_limit = qvfuzz::kChunkLimits[data[2] & 7];
  g_capacity = (data[3] & 0x7F) * 67u;  // 0 .. 8509, multiples of 4 or not
  if (g_capacity > 8192) g_capacity = 8192;
  const bool reset_half_way = data[3] & 0x80;

  set_decoder_sleep_hook(no_sleep);
  set_frame_observer(extract_everything, nullptr);
  decode_mode = mode;
  reset_audio_extraction();
  request_decoder_reset(code);
  set_stream_enabled(1);

  if (const uint32_t lead = data[2] >> 3) {
    static const std::vector<uint8_t> zeros(1 << 20, 0);
    uint32_t left = kRingBytes - (lead * 12000 + 2u * data[1]);
    while (left > 0) {
      const uint32_t n = left < zeros.size() ? left : static_cast<uint32_t>(zeros.size());
      decode_stream(zeros.data(), n, nullptr, nullptr);
      left -= n;
    }
  }

  const uint8_t* stream = data + qvfuzz::kHeaderBytes;
  const size_t length = size - qvfuzz::kHeaderBytes;
  uint32_t seed = data[2] * 2654435761u + static_cast<uint32_t>(length);
  size_t at = 0;
  bool reset_done = false;
  while (at < length) {
    seed = seed * 1664525u + 1013904223u;
    size_t n = 1 + (seed >> 8) % chunk_limit;
    if (n > length - at) n = length - at;
    decode_stream(stream + at, static_cast<uint32_t>(n), nullptr, nullptr);
    at += n;
    if (reset_half_way && !reset_done && at >= length / 2) {
      reset_done = true;
      request_decoder_reset(code);
      // A disabled buffer is dropped before the stream comes back.
      decode_stream(stream, static_cast<uint32_t>(length < 64 ? length : 64), nullptr, nullptr);
      set_stream_enabled(1);
    }
  }
  // Whatever frame_start and frame_type are left, reading them is safe.
  extract_everything(nullptr);
  set_frame_observer(nullptr, nullptr);
  return 0;
}
