// The 16-byte kernels of the pixel extraction: the vector helpers every
// level uses, and the block loaders and tile transposes of the baseline and
// SSSE3 copies. Included only by the extraction's own files.
#pragma once

#include <cstring>
#include <utility>

#include "capture/extract_source.h"

namespace extract_kernels {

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

// The lanes of v in reverse order.
template <class V, size_t... I>
inline V reversed_impl(V v, std::index_sequence<I...>) {
  return __builtin_shufflevector(v, v, (sizeof...(I) - 1 - I)...);
}

template <class V>
inline V reversed(V v) {
  return reversed_impl(v, std::make_index_sequence<sizeof(V) / sizeof(v[0])>{});
}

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

}  // namespace extract_kernels
