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
// and, on x86-64, SSSE3) and for 32-byte ones (AVX2), chosen at run time.
#include "capture/extract.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "capture/decoder.h"
#include "display/layout.h"

// The AVX2 kernels pass 32-byte vectors between helpers that are only ever
// inlined into the AVX2 copy. GCC flattens them there; clang rejects such
// helpers outright when they are not themselves built for AVX, so its
// builds (the fuzz target) keep the 16-byte kernels.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
#define QV_EXTRACT_AVX2 1
#else
#define QV_EXTRACT_AVX2 0
#endif

#if QV_EXTRACT_AVX2
// The helpers below that pass 32-byte vectors are only ever inlined into
// the AVX2 copy of the kernels, so the calling convention for such vectors
// on machines without AVX never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

constexpr uint32_t kSkip = 0xFFFFFFFFu;  // display line that is not written
constexpr int kPixels = 240;             // pixels per line
constexpr uint32_t kLine80Marker = 0x50CC33;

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

template <class Px>
inline void store(uint8_t* dst, size_t texel, typename Px::Texel v) {
  memcpy(dst + texel * sizeof(v), &v, sizeof(v));
}

inline uint32_t ring32(uint32_t offset) {
  uint32_t v;
  memcpy(&v, &capture_ring[offset & kRingMask], 4);  // mirror bytes cover the wrap
  return v;
}

// Where one screen's lines come from, as ring offsets of line headers.
struct Source {
  uint32_t line[400];
  int lines;              // R: 400 upper, 320 lower
  uint32_t first;         // first pixel byte behind the header
  uint32_t step;          // bytes from one pixel to the next
  uint32_t record_bytes;  // no pixel read goes further than this from the header
};

inline size_t texel_index(int orientation, int lines, int n, int i) {
  switch (orientation) {
    case 0: return static_cast<size_t>(239 - i) * 512 + n;
    case 1: return static_cast<size_t>(lines - 1 - n) * 256 + (239 - i);
    case 2: return static_cast<size_t>(i) * 512 + n;
    default: return static_cast<size_t>(lines - 1 - n) * 256 + i;
  }
}

// One line read pixel by pixel with the ring wrap applied at every step;
// used for lines that cross the ring's end.
template <class Px>
void copy_line_wrapped(uint8_t* dst, const Source& s, int orientation, int n) {
  uint32_t offset = (s.line[n] + s.first) & kRingMask;
  for (int i = 0; i < kPixels; ++i) {
    // The mirror bytes give the wrapped bytes of a pixel that starts in
    // the last bytes of the ring.
    store<Px>(dst, texel_index(orientation, s.lines, n, i), Px::load(&capture_ring[offset]));
    offset = (offset + s.step) & kRingMask;
  }
}

// One line that lies in one piece, pixel by pixel (lines of a tile that
// cannot be copied as a whole).
template <class Px>
void copy_line(uint8_t* dst, const Source& s, int orientation, int n) {
  const uint8_t* p = &capture_ring[s.line[n] + s.first];
  for (int i = 0; i < kPixels; ++i) {
    store<Px>(dst, texel_index(orientation, s.lines, n, i), Px::load(p + i * s.step));
  }
}

inline bool contiguous(const Source& s, uint32_t header) {
  return header != kSkip && header + s.record_bytes <= kRingBytes;
}

// 16-byte vectors (SSE2/SSSE3 on x86-64 hosts, NEON on the target); the
// compiler lowers the shuffles to the machine's permutes. The short loops
// over the lanes of a tile are unrolled so the tile stays in registers.
#define QV_UNROLL _Pragma("GCC unroll 8")
using V16u8 = uint8_t __attribute__((vector_size(16)));
using V8u16 = uint16_t __attribute__((vector_size(16)));
using V4u32 = uint32_t __attribute__((vector_size(16)));
using V2u64 = uint64_t __attribute__((vector_size(16)));

// Same 16 bytes seen as another lane type.
template <class To, class From>
inline To bits(From v) {
  static_assert(sizeof(To) == sizeof(From));
  To t;
  memcpy(&t, &v, sizeof t);
  return t;
}

template <class V>
inline V load_vec(const uint8_t* p) {
  V v;
  memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
inline void store_vec(uint8_t* p, V v) {
  memcpy(p, &v, sizeof v);
}

// Block loaders: the texels of pixels i .. i + kWidth - 1 of a line whose
// first pixel byte is at p. No load reaches past the line's record.
struct Plain565 {
  using Px = Px565;
  using V = V8u16;
  static constexpr int kWidth = 8;
  static constexpr int kLines = 8;
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    return load_vec<V>(p + 2 * i);
  }
};

// Combined records interleave lower (lane 0) and upper (lane 1) words; p
// points at the routine's own first word, 2 * kLane bytes into the pair.
template <int kLane>
struct Combined565 {
  using Px = Px565;
  using V = V8u16;
  static constexpr int kWidth = 8;
  static constexpr int kLines = 8;
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    const uint8_t* pairs = p - 2 * kLane + 4 * i;
    const V a = load_vec<V>(pairs), b = load_vec<V>(pairs + 16);
    return __builtin_shufflevector(a, b, kLane, kLane + 2, kLane + 4, kLane + 6, kLane + 8, kLane + 10,
                                   kLane + 12, kLane + 14);
  }
};

// Three stream bytes per pixel become RGBA texels with opaque alpha. The
// last block loads 4 bytes earlier so it stays inside the record.
struct Rgb888 {
  using Px = Px888;
  using V = V4u32;
  static constexpr int kWidth = 4;
  static constexpr int kLines = 4;
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    V16u8 bytes;
    if (!kLast) {
      const V16u8 raw = load_vec<V16u8>(p + 3 * i);
      bytes = __builtin_shufflevector(raw, raw, 0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
    } else {
      const V16u8 raw = load_vec<V16u8>(p + 3 * i - 4);
      bytes = __builtin_shufflevector(raw, raw, 4, 5, 6, 4, 7, 8, 9, 4, 10, 11, 12, 4, 13, 14, 15, 4);
    }
    return bits<V>(bytes) | 0xFF000000u;
  }
};

inline V8u16 reversed(V8u16 v) { return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0); }
inline V4u32 reversed(V4u32 v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }

// r[k] holds pixels i..i+7 of line k; afterwards r[m] holds pixel i+m of
// lines 0..7.
inline void transpose(V8u16 r[8]) {
  V8u16 t[8];
  QV_UNROLL
  for (int k = 0; k < 8; k += 2) {
    t[k] = __builtin_shufflevector(r[k], r[k + 1], 0, 8, 1, 9, 2, 10, 3, 11);
    t[k + 1] = __builtin_shufflevector(r[k], r[k + 1], 4, 12, 5, 13, 6, 14, 7, 15);
  }
  V4u32 u[8];
  QV_UNROLL
  for (int h = 0; h < 8; h += 4) {
    const V4u32 a0 = bits<V4u32>(t[h]), a1 = bits<V4u32>(t[h + 1]);
    const V4u32 b0 = bits<V4u32>(t[h + 2]), b1 = bits<V4u32>(t[h + 3]);
    u[h] = __builtin_shufflevector(a0, b0, 0, 4, 1, 5);
    u[h + 1] = __builtin_shufflevector(a0, b0, 2, 6, 3, 7);
    u[h + 2] = __builtin_shufflevector(a1, b1, 0, 4, 1, 5);
    u[h + 3] = __builtin_shufflevector(a1, b1, 2, 6, 3, 7);
  }
  QV_UNROLL
  for (int m = 0; m < 4; ++m) {
    const V2u64 lo = bits<V2u64>(u[m]), hi = bits<V2u64>(u[m + 4]);
    const V2u64 c0 = __builtin_shufflevector(lo, hi, 0, 2), c1 = __builtin_shufflevector(lo, hi, 1, 3);
    r[2 * m] = bits<V8u16>(c0);
    r[2 * m + 1] = bits<V8u16>(c1);
  }
}

inline void transpose(V4u32 r[4]) {
  const V4u32 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
  const V4u32 t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
  const V4u32 t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
  const V4u32 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
  const V2u64 a0 = bits<V2u64>(t0), a1 = bits<V2u64>(t1);
  const V2u64 b0 = bits<V2u64>(t2), b1 = bits<V2u64>(t3);
  const V2u64 c[4] = {__builtin_shufflevector(a0, b0, 0, 2), __builtin_shufflevector(a0, b0, 1, 3),
                      __builtin_shufflevector(a1, b1, 0, 2), __builtin_shufflevector(a1, b1, 1, 3)};
  QV_UNROLL
  for (int m = 0; m < 4; ++m) r[m] = bits<V4u32>(c[m]);
}

#if QV_EXTRACT_AVX2
// 32-byte vectors for machines with AVX2, chosen at run time. These types
// only ever live inside the AVX2 copy of the kernels (everything below is
// flattened into it). No helper carries a target attribute of its own:
// unoptimised builds do not flatten, and a helper built for AVX returns
// 32-byte vectors in other registers than its plain callers expect.
using W32u8 = uint8_t __attribute__((vector_size(32)));
using W16u16 = uint16_t __attribute__((vector_size(32)));
using W8u32 = uint32_t __attribute__((vector_size(32)));
using W4u64 = uint64_t __attribute__((vector_size(32)));

struct Plain565W {
  using Px = Px565;
  using V = W16u16;
  static constexpr int kWidth = 16;
  static constexpr int kLines = 8;  // see transpose_halves
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    return load_vec<V>(p + 2 * i);
  }
};

template <int kLane>
struct Combined565W {
  using Px = Px565;
  using V = W16u16;
  static constexpr int kWidth = 16;
  static constexpr int kLines = 8;  // see transpose_halves
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    // Even or odd words of 64 bytes: the compiler's even/odd extraction
    // (mask or shift, narrowing pack per 128-bit half, qword permute).
    const uint8_t* pairs = p - 2 * kLane + 4 * i;
    const V a = load_vec<V>(pairs), b = load_vec<V>(pairs + 32);
    return __builtin_shufflevector(a, b, kLane, kLane + 2, kLane + 4, kLane + 6, kLane + 8, kLane + 10, kLane + 12,
                                   kLane + 14, kLane + 16, kLane + 18, kLane + 20, kLane + 22, kLane + 24,
                                   kLane + 26, kLane + 28, kLane + 30);
  }
  // The same without the final qword permute, for the turned tiles (which
  // take the pixels in any order): the low half holds pixels 0-3 and 8-11,
  // the high half 4-7 and 12-15.
  static constexpr bool kPacked = true;
  template <bool kLast>
  static V packed_block(const uint8_t* p, int i) {
    const uint8_t* pairs = p - 2 * kLane + 4 * i;
    const V a = load_vec<V>(pairs), b = load_vec<V>(pairs + 32);
    return __builtin_shufflevector(a, b, kLane, kLane + 2, kLane + 4, kLane + 6, kLane + 16, kLane + 18,
                                   kLane + 20, kLane + 22, kLane + 8, kLane + 10, kLane + 12, kLane + 14,
                                   kLane + 24, kLane + 26, kLane + 28, kLane + 30);
  }
};

// Eight pixels: two 12-byte groups, one per 128-bit half, unpacked by a
// byte shuffle inside each half. One 32-byte load 4 bytes before the first
// pixel puts pixels 0-3 at bytes 4-15 and pixels 4-7 at bytes 16-27 (the 4
// bytes before are still inside the record: its header). The last block
// would read 4 bytes past the record that way, so it loads its two groups
// separately.
struct Rgb888W {
  using Px = Px888;
  using V = W8u32;
  static constexpr int kWidth = 8;
  static constexpr int kLines = 8;
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    W32u8 bytes;
    if (!kLast) {
      const W32u8 raw = load_vec<W32u8>(p + 3 * i - 4);
      bytes = __builtin_shufflevector(raw, raw, 4, 5, 6, 4, 7, 8, 9, 4, 10, 11, 12, 4, 13, 14, 15, 4, 16, 17, 18,
                                      16, 19, 20, 21, 16, 22, 23, 24, 16, 25, 26, 27, 16);
    } else {
      const V16u8 lo = load_vec<V16u8>(p + 3 * i);
      const V16u8 hi = load_vec<V16u8>(p + 3 * i + 8);  // pixels 4-7 at bytes 4-15
      const W32u8 both = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
      bytes = __builtin_shufflevector(both, both, 0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0, 20, 21, 22, 20,
                                      23, 24, 25, 20, 26, 27, 28, 20, 29, 30, 31, 20);
    }
    return bits<V>(bytes) | 0xFF000000u;
  }
};

inline W16u16 reversed(W16u16 v) {
  return __builtin_shufflevector(v, v, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}
inline W8u32 reversed(W8u32 v) { return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0); }

// r[k] holds pixels i..i+7 of line k; afterwards r[m] holds pixel i+m of
// lines 0..7. Interleaves inside each 128-bit half, then swaps halves.
inline void transpose(W8u32 r[8]) {
  W4u64 u[8];
  QV_UNROLL
  for (int h = 0; h < 8; h += 4) {
    W4u64 t[4];
    QV_UNROLL
    for (int k = 0; k < 4; k += 2) {
      t[k] = bits<W4u64>(__builtin_shufflevector(r[h + k], r[h + k + 1], 0, 8, 1, 9, 4, 12, 5, 13));
      t[k + 1] = bits<W4u64>(__builtin_shufflevector(r[h + k], r[h + k + 1], 2, 10, 3, 11, 6, 14, 7, 15));
    }
    // t[0] pixels 0,1 | 4,5 of lines h,h+1; t[1] pixels 2,3 | 6,7.
    u[h] = __builtin_shufflevector(t[0], t[2], 0, 4, 2, 6);      // pixel 0 | 4, lines h..h+3
    u[h + 1] = __builtin_shufflevector(t[0], t[2], 1, 5, 3, 7);  // pixel 1 | 5
    u[h + 2] = __builtin_shufflevector(t[1], t[3], 0, 4, 2, 6);  // pixel 2 | 6
    u[h + 3] = __builtin_shufflevector(t[1], t[3], 1, 5, 3, 7);  // pixel 3 | 7
  }
  QV_UNROLL
  for (int m = 0; m < 4; ++m) {
    r[m] = bits<W8u32>(__builtin_shufflevector(u[m], u[m + 4], 0, 1, 4, 5));
    r[m + 4] = bits<W8u32>(__builtin_shufflevector(u[m], u[m + 4], 2, 3, 6, 7));
  }
}

// 8 lines of 16 pixels: the 8x8 word transpose done in both 128-bit
// halves at once. Afterwards r[j] holds pixel i+j of lines 0..7 in its low
// half and pixel i+j+8 in its high half. (A full 16x16 tile needs more
// registers than the machine has and spills.)
inline void transpose_halves(W16u16 r[8]) {
  W8u32 t[8];
  QV_UNROLL
  for (int k = 0; k < 8; k += 2) {
    t[k] = bits<W8u32>(
        __builtin_shufflevector(r[k], r[k + 1], 0, 16, 1, 17, 2, 18, 3, 19, 8, 24, 9, 25, 10, 26, 11, 27));
    t[k + 1] = bits<W8u32>(
        __builtin_shufflevector(r[k], r[k + 1], 4, 20, 5, 21, 6, 22, 7, 23, 12, 28, 13, 29, 14, 30, 15, 31));
  }
  // t[k]: pixels 0-3 | 8-11 of lines k,k+1; t[k+1]: pixels 4-7 | 12-15.
  W4u64 u[8];
  QV_UNROLL
  for (int h = 0; h < 8; h += 4) {
    u[h] = bits<W4u64>(__builtin_shufflevector(t[h], t[h + 2], 0, 8, 1, 9, 4, 12, 5, 13));          // 0,1 | 8,9
    u[h + 1] = bits<W4u64>(__builtin_shufflevector(t[h], t[h + 2], 2, 10, 3, 11, 6, 14, 7, 15));     // 2,3 | 10,11
    u[h + 2] = bits<W4u64>(__builtin_shufflevector(t[h + 1], t[h + 3], 0, 8, 1, 9, 4, 12, 5, 13));   // 4,5 | 12,13
    u[h + 3] = bits<W4u64>(__builtin_shufflevector(t[h + 1], t[h + 3], 2, 10, 3, 11, 6, 14, 7, 15)); // 6,7 | 14,15
  }
  QV_UNROLL
  for (int m = 0; m < 4; ++m) {
    r[2 * m] = bits<W16u16>(__builtin_shufflevector(u[m], u[m + 4], 0, 4, 2, 6));
    r[2 * m + 1] = bits<W16u16>(__builtin_shufflevector(u[m], u[m + 4], 1, 5, 3, 7));
  }
}
#endif

// Orientations 1 and 3: line n is texel row R-1-n, forwards (3) or
// backwards (1).
template <class L, bool kBackwards>
void copy_rows(uint8_t* dst, const Source& s, int orientation) {
  using Px = typename L::Px;
  constexpr int kW = L::kWidth;
  constexpr int kTexel = sizeof(typename Px::Texel);
  for (int n = 0; n < s.lines; ++n) {
    const uint32_t header = s.line[n];
    if (header == kSkip) continue;
    if (!contiguous(s, header)) {
      copy_line_wrapped<Px>(dst, s, orientation, n);
      continue;
    }
    const uint8_t* p = &capture_ring[header + s.first];
    uint8_t* row = dst + static_cast<size_t>(s.lines - 1 - n) * 256 * kTexel;
    auto put = [&](int i, typename L::V v) {
      if (kBackwards) {
        store_vec(row + (kPixels - kW - i) * kTexel, reversed(v));
      } else {
        store_vec(row + i * kTexel, v);
      }
    };
    QV_UNROLL
    for (int i = 0; i < kPixels - kW; i += kW) put(i, L::template block<false>(p, i));
    put(kPixels - kW, L::template block<true>(p, kPixels - kW));
  }
}

// Orientations 0 and 2: line n is texel column n; row y holds pixel 239-y
// (0) or y (2). A tile of kWidth lines is read kWidth pixels at a time,
// transposed in registers and stored as kWidth pieces of texel rows. The
// picture is swept in bands of kBand texel rows across all tiles: the rows
// of a texture lie a power of two apart, and walking down a whole column
// of tiles would keep evicting them from the few cache sets they map to.
template <class L, bool kBottomUp>
void copy_columns(uint8_t* dst, const Source& s, int orientation) {
  using Px = typename L::Px;
  using V = typename L::V;
  constexpr int kW = L::kWidth;
  constexpr int kTexel = sizeof(typename Px::Texel);
  // Two tiles per band where 240 allows it (16-byte tiles), else one.
  constexpr int kBand = kPixels % (2 * kW) == 0 ? 2 * kW : kW;
  static_assert(kPixels % kBand == 0);
  constexpr int kLines = L::kLines;  // lines per tile
  bool whole[400 / kLines];
  for (int n0 = 0; n0 < s.lines; n0 += kLines) {
    bool ok = true;
    for (int k = 0; k < kLines; ++k) ok = ok && contiguous(s, s.line[n0 + k]);
    whole[n0 / kLines] = ok;
    if (ok) continue;
    for (int k = 0; k < kLines; ++k) {
      const uint32_t header = s.line[n0 + k];
      if (header == kSkip) continue;
      if (contiguous(s, header)) {
        copy_line<Px>(dst, s, orientation, n0 + k);
      } else {
        copy_line_wrapped<Px>(dst, s, orientation, n0 + k);
      }
    }
  }
  auto row = [&](int pixel, int n0) {
    const int y = kBottomUp ? kPixels - 1 - pixel : pixel;
    return dst + (static_cast<size_t>(y) * 512 + n0) * kTexel;
  };
  constexpr bool kPacked = requires { L::kPacked; };
  auto tile = [&](int n0, int i, auto last) {
    V r[kLines];
    QV_UNROLL
    for (int k = 0; k < kLines; ++k) {
      const uint8_t* p = &capture_ring[s.line[n0 + k] + s.first];
      if constexpr (kPacked) {
        r[k] = L::template packed_block<decltype(last)::value>(p, i);
      } else {
        r[k] = L::template block<decltype(last)::value>(p, i);
      }
    }
    if constexpr (kLines == kW) {
      transpose(r);
      QV_UNROLL
      for (int m = 0; m < kW; ++m) store_vec(row(i + m, n0), r[m]);
    } else {
      // Tiles of half as many lines as pixels: each vector holds two
      // pieces of texel rows, pixels i+m and i+m+kLines.
      static_assert(2 * kLines == kW);
      transpose_halves(r);
      QV_UNROLL
      for (int m = 0; m < kLines; ++m) {
        const int lo = !kPacked ? m : m < 4 ? m : m + 4;  // pixel in the low half
        const int hi = !kPacked ? m + 8 : m < 4 ? m + 4 : m + 8;
        memcpy(row(i + lo, n0), &r[m], sizeof r[m] / 2);
        memcpy(row(i + hi, n0), reinterpret_cast<const uint8_t*>(&r[m]) + sizeof r[m] / 2, sizeof r[m] / 2);
      }
    }
  };
  // Groups of kGroup lines, each swept band by band: a group's source
  // (the part of each record a band reads and the rest of its cache lines,
  // which the next band reads) stays in the first-level cache from one band
  // to the next, where all 400 lines' would not.
  constexpr int kGroup = 80;  // divides 400 and 320
  static_assert(kGroup % kLines == 0);
  for (int g = 0; g < s.lines; g += kGroup)
  for (int band = 0; band < kPixels; band += kBand) {
    const bool last_band = band + kBand == kPixels;
    for (int n0 = g; n0 < g + kGroup; n0 += kLines) {
      if (!whole[n0 / kLines]) continue;
      for (int i = band; i < band + kBand - kW; i += kW) tile(n0, i, std::false_type{});
      if (last_band) {
        tile(n0, band + kBand - kW, std::true_type{});
      } else {
        tile(n0, band + kBand - kW, std::false_type{});
      }
    }
  }
}

template <class L>
inline void copy_oriented(uint8_t* dst, const Source& s, int orientation) {
  switch (orientation) {
    case 0: copy_columns<L, true>(dst, s, orientation); break;
    case 1: copy_rows<L, true>(dst, s, orientation); break;
    case 2: copy_columns<L, false>(dst, s, orientation); break;
    case 3: copy_rows<L, false>(dst, s, orientation); break;
    default: break;  // any other value writes nothing
  }
}

// Baseline x86-64 (SSE2) has no byte shuffle, so the 24-bit unpacking would
// fall back to byte arithmetic; a second copy of the kernels is built for
// SSSE3 (its pshufb does it in one step) and chosen once at run time. Other
// machines (the target's NEON has a byte table lookup) build one copy.
template <class L>
__attribute__((flatten)) void copy_generic(uint8_t* dst, const Source& s, int orientation) {
  copy_oriented<L>(dst, s, orientation);
}

#if defined(__x86_64__) || defined(__i386__)
template <class L>
__attribute__((flatten, target("ssse3"))) void copy_ssse3(uint8_t* dst, const Source& s, int orientation) {
  copy_oriented<L>(dst, s, orientation);
}

#if QV_EXTRACT_AVX2
// AVX2 copy: the same kernels over 32-byte vectors (tiles of 8 lines by 8
// pixels of 32-bit texels or 16 of 16-bit ones).
template <class L> struct Wide;
template <> struct Wide<Plain565> { using type = Plain565W; };
template <> struct Wide<Rgb888> { using type = Rgb888W; };
template <int kLane> struct Wide<Combined565<kLane>> { using type = Combined565W<kLane>; };

template <class L>
__attribute__((flatten, target("avx2"))) void copy_avx2(uint8_t* dst, const Source& s, int orientation) {
  copy_oriented<typename Wide<L>::type>(dst, s, orientation);
}
#endif

// 2 with AVX2 (and so SSSE3), 1 with SSSE3 only, else 0.
int cpu_level() {
  static const int level = [] {
    __builtin_cpu_init();
    if (QV_EXTRACT_AVX2 && __builtin_cpu_supports("avx2")) return 2;
    return __builtin_cpu_supports("ssse3") ? 1 : 0;
  }();
  return level;
}

// 0: fastest kernels; 1: baseline; 2: no faster than the SSSE3 kernels.
std::atomic<int> g_force_baseline{0};

template <class L>
void copy_picture(uint8_t* dst, const Source& s, int orientation) {
  const int force = g_force_baseline.load(std::memory_order_relaxed);
  const int level = cpu_level();
#if QV_EXTRACT_AVX2
  if (force == 0 && level >= 2) {
    copy_avx2<L>(dst, s, orientation);
    return;
  }
#endif
  if (force != 1 && level >= 1) {
    copy_ssse3<L>(dst, s, orientation);
  } else {
    copy_generic<L>(dst, s, orientation);
  }
}
#else
std::atomic<int> g_force_baseline{0};

template <class L>
void copy_picture(uint8_t* dst, const Source& s, int orientation) {
  copy_generic<L>(dst, s, orientation);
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
  record_lines(s, frame, 400, 0);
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
  constexpr uint32_t kRecord = 976;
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

int orientation_now() { return extraction_orientation.load(std::memory_order_relaxed); }

}  // namespace

void set_extraction_baseline(int flag) { g_force_baseline.store(flag, std::memory_order_relaxed); }

// All six run on the render thread and read frame_start and the
// orientation once on entry.

void extract_upper_rgb888(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, 736, 16, 3);
  copy_picture<Rgb888>(dst, s, orientation);
}

void extract_lower_rgb888(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  lower_rule_a(s, frame, 736, 3, true);
  copy_picture<Rgb888>(dst, s, orientation);
}

void extract_upper_rgb565(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, 496, 16, 2);
  copy_picture<Plain565>(dst, s, orientation);
}

void extract_lower_rgb565(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  lower_rule_a(s, frame, 496, 2, false);
  copy_picture<Plain565>(dst, s, orientation);
}

void extract_combined_upper(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, 976, 18, 4);
  copy_picture<Combined565<1>>(dst, s, orientation);
}

void extract_combined_lower(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  lower_rule_b(s, frame);
  copy_picture<Combined565<0>>(dst, s, orientation);
}
