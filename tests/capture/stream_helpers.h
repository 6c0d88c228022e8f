// Helpers shared by the capture tests: a decoder started on a format, its
// found frames recorded, streams fed in chunks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "core/services.h"
#include "sim/stream_synth.h"

namespace qvtest {

struct FoundFrame {
  uint32_t start;
  int32_t type;
};

// Frames the decoder reported since start_decoder, in order, and the
// number of pauses restart_stream asked for.
inline std::vector<FoundFrame>& found_frames() {
  static std::vector<FoundFrame> frames;
  return frames;
}
inline int& sleeps_taken() {
  static int n = 0;
  return n;
}

inline void record_frame(void*) { found_frames().push_back({current_frame_start(), current_frame_type()}); }
inline void count_sleep(int64_t) { ++sleeps_taken(); }

// Resets and enables the decoder for (mode, code); the next buffer goes to
// ring offset 0. Sleeps (the services') are counted instead of taken.
inline void start_decoder(int mode, int code) {
  decode_mode = mode;
  fpga_rate_code = static_cast<uint8_t>(code);
  request_decoder_reset(static_cast<uint8_t>(code));
  set_stream_enabled(1);
  g_services.sleep_ns = count_sleep;
  set_frame_observer(record_frame, nullptr);
  found_frames().clear();
  sleeps_taken() = 0;
}

inline void feed(const uint8_t* data, size_t size, size_t chunk) {
  for (size_t at = 0; at < size; at += chunk) {
    decode_stream(data + at, static_cast<uint32_t>(std::min(chunk, size - at)), nullptr, nullptr);
  }
}
inline void feed(const std::vector<uint8_t>& s, size_t chunk = 16384) { feed(s.data(), s.size(), chunk); }

// Zero bytes in front of a stream, so its first frame lands at ring offset
// `lead` (even).
inline void feed_lead(uint32_t lead) {
  static std::vector<uint8_t> zeros(1 << 20, 0);
  while (lead > 0) {
    uint32_t n = std::min<uint32_t>(lead, static_cast<uint32_t>(zeros.size()));
    decode_stream(zeros.data(), n, nullptr, nullptr);
    lead -= n;
  }
}

// Stream of `frames` frames; starts[k] receives the stream offset of frame k
// and types[k] its type.
inline std::vector<uint8_t> synth_frames(sim::StreamSynth& synth, int frames,
                                         std::vector<size_t>* starts = nullptr,
                                         std::vector<int>* types = nullptr) {
  std::vector<uint8_t> out;
  for (int k = 0; k < frames; ++k) {
    if (starts) starts->push_back(out.size());
    const int type = synth.append_frame(out);
    if (types) types->push_back(type);
  }
  return out;
}

// Feeds frames of `synth` until the decoder has reported one of `type`
// (at most eight frames).
inline bool decode_until(sim::StreamSynth& synth, int32_t type) {
  for (int k = 0; k < 8; k++) {
    std::vector<uint8_t> frame;
    synth.append_frame(frame);
    feed(frame);
    if (current_frame_type() == type) return true;
  }
  return false;
}

inline void put32(std::vector<uint8_t>& s, size_t at, uint32_t v) {
  for (int b = 0; b < 4; ++b) s[at + b] = static_cast<uint8_t>(v >> (8 * b));
}

}  // namespace qvtest
