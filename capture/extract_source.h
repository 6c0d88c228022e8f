// What the copy kernels of the pixel extraction share: the pixel formats,
// where a screen's lines lie in the CaptureRing (Source), the kernel
// families, and the one entry point per instruction-set level
// (extract_baseline.cpp, extract_ssse3.cpp, extract_avx2.cpp,
// extract_avx512.cpp). Included only by the extraction's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/frame_handover.h"

// The AVX2 and AVX-512 kernels pass 32- and 64-byte vectors between
// helpers that are only ever inlined into those copies. GCC flattens them
// there; clang rejects such helpers outright when they are not themselves
// built for AVX, so its builds (the fuzz target) keep the 16-byte kernels.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
#define QV_EXTRACT_AVX2 1
#else
#define QV_EXTRACT_AVX2 0
#endif
#if defined(__x86_64__) || defined(__i386__)
#define QV_EXTRACT_SSSE3 1
#else
#define QV_EXTRACT_SSSE3 0
#endif
#if defined(__i386__) && !defined(__clang__)
// A 32-bit x86 build's baseline has no SSE: the 16-byte helpers return
// vectors by a calling convention of their own there, which never applies
// since they are only ever inlined into the copies.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace extract_kernels {

constexpr uint32_t kSkip = 0xFFFFFFFFu;  // display line that is not written
constexpr int kPixels = 240;             // pixels per line

struct Px565 {
  using Texel = uint16_t;
  static Texel load(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);  // RGB565 as the board sends it, little-endian
    return v;
  }
};

struct Px888 {
  using Texel = uint32_t;
  // Stream bytes b0 b1 b2 become texel bytes 0 1 2, byte 3 opaque alpha.
  static Texel load(const uint8_t* p) {
    return 0xFF000000u | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
  }
};

// Where one screen's lines come from, as ring offsets of line headers.
struct Source {
  uint32_t line[400];
  int lines;              // R: 400 upper, 320 lower
  uint32_t first;         // first pixel byte behind the header
  uint32_t step;          // bytes from one pixel to the next
  uint32_t record_bytes;  // no pixel read goes further than this from the header
};

// The block loaders of a routine: 16-bit lines, either half of combined
// 16-bit lines (lower: lane 0, upper: lane 1), 24-bit lines.
enum class Kernel : uint8_t { plain565, combined565_lower, combined565_upper, rgb888 };

// The copy of one picture (orientation 0..3; others write nothing), one per
// instruction-set level; each is the same kernels built for its vectors.
// Render thread.
void copy_baseline(Kernel kernel, uint8_t* dst, const Source& s, int orientation);
#if QV_EXTRACT_SSSE3
void copy_ssse3(Kernel kernel, uint8_t* dst, const Source& s, int orientation);
#endif
#if QV_EXTRACT_AVX2
void copy_avx2(Kernel kernel, uint8_t* dst, const Source& s, int orientation);
void copy_avx512(Kernel kernel, uint8_t* dst, const Source& s, int orientation);
#endif

}  // namespace extract_kernels
