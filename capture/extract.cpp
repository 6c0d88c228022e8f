// Pixel extraction: copies one screen of the last found frame out of the
// CaptureRing into a picture buffer, turned or mirrored by
// extraction_orientation, so the render loop uploads it as it is.
//
// Each routine first lists the ring offset of every display line (the
// record table and the lower-screen rules), then runs one copy kernel per
// orientation. Orientations 1 and 3 write each line as one texel row.
// Orientations 0 and 2 write each line as a texel column; those are copied
// in tiles of lines by pixels transposed in vector registers, so every
// store is a 16- or 32-byte piece of a texel row rather than one texel per
// row. The kernels are built for 16-byte vectors (the machine's baseline
// and, on x86-64, SSSE3), for 32-byte ones (AVX2) and for 64-byte ones
// (AVX-512 with byte and word permutes), chosen at run time.
//
// This file holds the routines (the line tables and the lower-screen rules)
// and the choice of the copy's instruction-set level; the copies themselves
// are extract_copy.h over the kernels of extract_vec16.h, extract_vec32.h
// and extract_vec64.h, one file per level (extract_baseline.cpp,
// extract_ssse3.cpp, extract_avx2.cpp, extract_avx512.cpp).
#include "capture/extract.h"

#include <atomic>
#include <cstring>

#include "capture/extract_source.h"
#include "core/display_settings.h"
#include "core/frame_handover.h"
#include "core/stream_format.h"

namespace {

using extract_kernels::Kernel;
using extract_kernels::kSkip;
using extract_kernels::Source;

constexpr uint32_t kLine80Marker = 0x50CC33;

inline uint32_t ring32(uint32_t offset) {
  uint32_t v;
  memcpy(&v, &capture_ring[offset & kRingMask], 4);  // mirror bytes cover the wrap
  return v;
}

// 0: fastest kernels; 1: baseline; 2: no faster than the SSSE3 kernels;
// 3: no faster than the AVX2 kernels.
std::atomic<int> g_force_baseline{0};

#if QV_EXTRACT_SSSE3
// 3 with AVX-512 BW, VL and VBMI, 2 with AVX2 (and so SSSE3), 1 with
// SSSE3 only, else 0.
int cpu_level() {
  static const int level = [] {
    __builtin_cpu_init();
    if (QV_EXTRACT_AVX2 && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vbmi")) {
      return 3;
    }
    if (QV_EXTRACT_AVX2 && __builtin_cpu_supports("avx2")) return 2;
    return __builtin_cpu_supports("ssse3") ? 1 : 0;
  }();
  return level;
}

// Baseline x86-64 (SSE2) has no byte shuffle: the SSSE3 copy is chosen
// once at run time where the machine has it, and the AVX2 and AVX-512
// copies where it has those.
void copy_picture(Kernel kernel, uint8_t* dst, const Source& s, int orientation) {
  const int force = g_force_baseline.load(std::memory_order_relaxed);
  const int level = cpu_level();
#if QV_EXTRACT_AVX2
  if (force == 0 && level >= 3) {
    extract_kernels::copy_avx512(kernel, dst, s, orientation);
    return;
  }
  if ((force == 0 || force == 3) && level >= 2) {
    extract_kernels::copy_avx2(kernel, dst, s, orientation);
    return;
  }
#endif
  if (force != 1 && level >= 1) {
    extract_kernels::copy_ssse3(kernel, dst, s, orientation);
  } else {
    extract_kernels::copy_baseline(kernel, dst, s, orientation);
  }
}
#else
// Other machines (the target's NEON has a byte table lookup) build one copy.
void copy_picture(Kernel kernel, uint8_t* dst, const Source& s, int orientation) {
  extract_kernels::copy_baseline(kernel, dst, s, orientation);
}
#endif

void record_lines(Source& s, uint32_t frame, int count, uint32_t first_record) {
  for (int n = 0; n < count; ++n) {
    s.line[n] = (frame + (first_record + n) * s.record_bytes) & kRingMask;
  }
}

void upper_source(Source& s, uint32_t frame, uint32_t record_bytes, uint32_t first, uint32_t step) {
  s.lines = 400;
  s.first = first;
  s.step = step;
  s.record_bytes = record_bytes;
  record_lines(s, frame, kFrameRecords, 0);
}

// Alternate-frame lower screen: lines 0-317 in records 82-399, line 318 in
// record 80, line 319 behind the frame. Bit 31 of the line-0 marker clear
// puts that last line 16 bytes earlier.
void lower_rule_a(Source& s, uint32_t frame, uint32_t record_bytes, uint32_t step, bool check_80) {
  s.lines = 320;
  s.first = 16;
  s.step = step;
  s.record_bytes = record_bytes;
  record_lines(s, frame, 318, 82);
  const bool bit31 = capture_ring[(frame + 3) & kRingMask] & 0x80;
  const uint32_t p = frame + 400 * record_bytes - (bit31 ? 0 : 16);
  const uint32_t r80 = (frame + 80 * record_bytes) & kRingMask;
  if (check_80 && (ring32(r80) & 0x3FFFFFFF) != kLine80Marker) {
    s.line[318] = kSkip;
    s.line[319] = (p - record_bytes) & kRingMask;
  } else {
    s.line[318] = r80;
    s.line[319] = p & kRingMask;
  }
}

// Combined-frame lower screen: lines 0-317 in records 82-399, lines 318
// and 319 in records 80 and 1 of the following frame, which starts at Q.
void lower_rule_b(Source& s, uint32_t frame) {
  constexpr uint32_t kRecord = kRecordBytesCombined;
  s.lines = 320;
  s.first = 16;
  s.step = 4;
  s.record_bytes = kRecord;
  record_lines(s, frame, 318, 82);
  const bool bit31 = capture_ring[(frame + 3) & kRingMask] & 0x80;
  const uint32_t q = frame + 401 * kRecord - (bit31 ? 0 : 16);
  const uint32_t next80 = (q + 80 * kRecord) & kRingMask;
  if ((ring32(next80) & 0x3FFFFFFF) == kLine80Marker) {
    s.line[318] = next80;
    s.line[319] = (q + kRecord) & kRingMask;
  } else {
    s.line[318] = kSkip;
    s.line[319] = q & kRingMask;
  }
}

// The orientation one call of extract_with_orientation asks for, on its
// thread only; -1 otherwise.
thread_local int t_orientation = -1;

int orientation_now() {
  return t_orientation >= 0 ? t_orientation : extraction_orientation.load(std::memory_order_relaxed);
}

}  // namespace

void set_extraction_baseline(int flag) { g_force_baseline.store(flag, std::memory_order_relaxed); }

void extract_with_orientation(ExtractRoutine routine, uint8_t* dst, uint32_t frame_start, int orientation) {
  t_orientation = orientation < 0 ? 4 : orientation;
  routine(dst, frame_start);
  t_orientation = -1;
}

// All six run on the render thread and read the orientation once on entry.

void extract_upper_rgb888(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, kRecordBytes888, 16, 3);
  copy_picture(Kernel::rgb888, dst, s, orientation);
}

void extract_lower_rgb888(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  lower_rule_a(s, frame, kRecordBytes888, 3, true);
  copy_picture(Kernel::rgb888, dst, s, orientation);
}

void extract_upper_rgb565(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, kRecordBytes565, 16, 2);
  copy_picture(Kernel::plain565, dst, s, orientation);
}

void extract_lower_rgb565(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  lower_rule_a(s, frame, kRecordBytes565, 2, false);
  copy_picture(Kernel::plain565, dst, s, orientation);
}

void extract_combined_upper(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, kRecordBytesCombined, 18, 4);
  copy_picture(Kernel::combined565_upper, dst, s, orientation);
}

void extract_combined_lower(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  lower_rule_b(s, frame);
  copy_picture(Kernel::combined565_lower, dst, s, orientation);
}

ExtractRoutine extraction_routine(Extraction routine) {
  switch (routine) {
    case Extraction::none: return nullptr;
    case Extraction::upper_rgb565: return extract_upper_rgb565;
    case Extraction::lower_rgb565: return extract_lower_rgb565;
    case Extraction::upper_rgb888: return extract_upper_rgb888;
    case Extraction::lower_rgb888: return extract_lower_rgb888;
    case Extraction::combined_upper: return extract_combined_upper;
    case Extraction::combined_lower: return extract_combined_lower;
  }
  return nullptr;
}
