// The 32-byte kernels of the pixel extraction (AVX2): tiles split across
// 128-bit lanes and the block loaders over 32-byte vectors; the 64-byte
// kernels (extract_vec64.h) build on them. Included only by the AVX2 and
// AVX-512 copies.
#pragma once

#include <type_traits>
#include <utility>

#include "capture/extract_vec16.h"
#include "core/stream_format.h"

namespace extract_kernels {

// 32- and 64-byte vectors for machines with AVX2 or AVX-512, chosen at run
// time. These types only ever live inside the AVX2 and AVX-512 copies of
// the kernels (everything below is flattened into them). No helper carries
// a target attribute of its own: unoptimised builds do not flatten, and a
// helper built for AVX returns 32-byte vectors in other registers than its
// plain callers expect.
using W32u8 = uint8_t __attribute__((vector_size(32)));
using W16u16 = uint16_t __attribute__((vector_size(32)));
using W8u32 = uint32_t __attribute__((vector_size(32)));
using W4u64 = uint64_t __attribute__((vector_size(32)));
using Z64u8 = uint8_t __attribute__((vector_size(64)));
using Z32u16 = uint16_t __attribute__((vector_size(64)));
using Z16u32 = uint32_t __attribute__((vector_size(64)));
using Z8u64 = uint64_t __attribute__((vector_size(64)));

// Tiles split across 128-bit lanes. Shuffles that cross lanes cost more
// than those inside one, and a tile whose vectors each carry one line's
// pixels needs a last stage that swaps halves. So each lane carries its
// own small tile instead: lane j holds a block of 8 lines (16-bit texels)
// or 4 lines (32-bit) of one pixel block, the transpose runs inside the
// lanes only, and the lanes of one pixel block then lie side by side in
// the vector as one long piece of a texel row (32 or 64 bytes per store).
// The lanes are filled from 16-byte loads.

// The vector of kBytes bytes with elements of type E.
template <class E, int kBytes>
struct VecOf;
#define QV_VEC_OF(E)                                 \
  template <>                                        \
  struct VecOf<E, 16> {                              \
    using type = E __attribute__((vector_size(16))); \
  };                                                 \
  template <>                                        \
  struct VecOf<E, 32> {                              \
    using type = E __attribute__((vector_size(32))); \
  };                                                 \
  template <>                                        \
  struct VecOf<E, 64> {                              \
    using type = E __attribute__((vector_size(64))); \
  };
QV_VEC_OF(uint8_t)
QV_VEC_OF(uint16_t)
QV_VEC_OF(uint32_t)
QV_VEC_OF(uint64_t)
#undef QV_VEC_OF

// Interleave of E-sized elements inside each 128-bit lane, as the
// machine's unpack instructions do: kHi 0 takes the low halves of both
// lanes, 1 the high halves.
template <int kHi, int kN, int kP>
constexpr int unpack_index(int j) {
  return j / kP * kP + kHi * kP / 2 + j % kP / 2 + j % 2 * kN;
}

template <class E, int kHi, class V, size_t... I>
inline V unpack_impl(V a, V b, std::index_sequence<I...>) {
  using VE = typename VecOf<E, sizeof(V)>::type;
  constexpr int kN = sizeof(V) / sizeof(E);
  constexpr int kP = 16 / sizeof(E);
  return bits<V>(__builtin_shufflevector(bits<VE>(a), bits<VE>(b), unpack_index<kHi, kN, kP>(I)...));
}

template <class E, int kHi, class V>
inline V unpack(V a, V b) {
  return unpack_impl<E, kHi>(a, b, std::make_index_sequence<sizeof(V) / sizeof(E)>{});
}

// Stages 2 and 3 of the 8x8 word transpose in every lane: t[k] (k even)
// holds pixels 0-3 of lines k and k+1 interleaved, t[k+1] pixels 4-7;
// afterwards t[m] holds pixel m of lines 0..7.
template <class V>
inline void transpose_words_late(V t[8]) {
  V u[8];
  QV_UNROLL
  for (int h = 0; h < 8; h += 4) {
    u[h] = unpack<uint32_t, 0>(t[h], t[h + 2]);          // pixels 0,1 of lines h..h+3
    u[h + 1] = unpack<uint32_t, 1>(t[h], t[h + 2]);      // 2,3
    u[h + 2] = unpack<uint32_t, 0>(t[h + 1], t[h + 3]);  // 4,5
    u[h + 3] = unpack<uint32_t, 1>(t[h + 1], t[h + 3]);  // 6,7
  }
  QV_UNROLL
  for (int m = 0; m < 4; ++m) {
    t[2 * m] = unpack<uint64_t, 0>(u[m], u[m + 4]);
    t[2 * m + 1] = unpack<uint64_t, 1>(u[m], u[m + 4]);
  }
}

// r[k] holds 8 (16-bit) or 4 (32-bit) pixels of line k in every lane;
// afterwards r[m] holds pixel m of all those lines.
template <class V>
inline void transpose_lanes(V r[], std::integral_constant<int, 8>) {
  QV_UNROLL
  for (int k = 0; k < 8; k += 2) {
    const V a = r[k], b = r[k + 1];
    r[k] = unpack<uint16_t, 0>(a, b);
    r[k + 1] = unpack<uint16_t, 1>(a, b);
  }
  transpose_words_late(r);
}

template <class V>
inline void transpose_lanes(V r[], std::integral_constant<int, 4>) {
  const V t0 = unpack<uint32_t, 0>(r[0], r[1]), t1 = unpack<uint32_t, 1>(r[0], r[1]);
  const V t2 = unpack<uint32_t, 0>(r[2], r[3]), t3 = unpack<uint32_t, 1>(r[2], r[3]);
  r[0] = unpack<uint64_t, 0>(t0, t2);
  r[1] = unpack<uint64_t, 1>(t0, t2);
  r[2] = unpack<uint64_t, 0>(t1, t3);
  r[3] = unpack<uint64_t, 1>(t1, t3);
}

template <class Out, class In, size_t... I>
inline Out join_impl(In a, In b, std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, I...);
}

template <class Out, class In>
inline Out join(In a, In b) {
  return join_impl<Out>(a, b, std::make_index_sequence<2 * sizeof(In) / sizeof(a[0])>{});
}

// A vector whose lane j holds the 16 bytes at at(j). Joined as 64-bit
// elements: the compiler then joins whole lanes, where joining bytes
// makes it reach for full byte permutes.
template <class V, class At>
inline V lanes_from(At at) {
  if constexpr (sizeof(V) == 32) {
    return bits<V>(join<W4u64>(load_vec<V2u64>(at(0)), load_vec<V2u64>(at(1))));
  } else {
    const W4u64 lo = join<W4u64>(load_vec<V2u64>(at(0)), load_vec<V2u64>(at(1)));
    const W4u64 hi = join<W4u64>(load_vec<V2u64>(at(2)), load_vec<V2u64>(at(3)));
    return bits<V>(join<Z8u64>(lo, hi));
  }
}

// Bytes kBytes * k .. of v (the whole of v when kBytes is its size).
template <class V, size_t... I>
inline auto part_impl(V v, std::index_sequence<I...>, int k) {
  using Q = typename VecOf<uint64_t, sizeof(V)>::type;
  const Q q = bits<Q>(v);
  if (k == 0) return __builtin_shufflevector(q, q, I...);
  return __builtin_shufflevector(q, q, (sizeof...(I) + I)...);
}

template <int kBytes, class V>
inline auto part(V v, int k) {
  if constexpr (kBytes == sizeof(V)) {
    return v;
  } else {
    static_assert(2 * kBytes == sizeof(V));
    return part_impl(v, std::make_index_sequence<kBytes / 8>{}, k);
  }
}

// Three stream bytes per pixel become RGBA texels in every lane: kOff 0
// for lanes holding 4 pixels at bytes 0-11, 4 for bytes 4-15.
template <int kOff>
constexpr int expand_index(int j) {
  return j / 16 * 16 + kOff + (j % 4 < 3 ? 3 * (j % 16 / 4) + j % 4 : 0);
}

template <int kOff, class V, size_t... I>
inline V expand_impl(V v, std::index_sequence<I...>) {
  using VB = typename VecOf<uint8_t, sizeof(V)>::type;
  const VB b = bits<VB>(v);
  return bits<V>(__builtin_shufflevector(b, b, expand_index<kOff>(I)...)) | 0xFF000000u;
}

template <int kOff, class V>
inline V expand_lanes(V v) {
  return expand_impl<kOff>(v, std::make_index_sequence<sizeof(V)>{});
}

// Lane-tile hooks of the layouts (see lane_tile): piece() is the 16 bytes
// holding pixels i.. of a line's lane, unpack() turns raw lanes into
// texels. Combined records instead give merge(): two lines' pair words
// straight into the first transpose stage. kRecord is the record size of
// every routine using the format: tiles whose lines lie one such record
// apart address them from the first line (see copy_columns).
template <class V>
struct Lanes565 {
  using TileV = V;
  static constexpr int kTileLines = 16;
  static constexpr uint32_t kRecord = kRecordBytes565;  // every 16-bit screen
  template <bool kLast>
  static const uint8_t* piece(const uint8_t* p, int i) {
    return p + 2 * i;
  }
  template <bool kLast>
  static V unpack(V v) {
    return v;
  }
};

// The last piece of a line loads 4 bytes earlier so it stays inside the
// record.
template <class V>
struct Lanes888 {
  using TileV = V;
  static constexpr int kTileLines = sizeof(V) / 4;      // 4 lines per lane
  static constexpr uint32_t kRecord = kRecordBytes888;  // every 24-bit screen
  template <bool kLast>
  static const uint8_t* piece(const uint8_t* p, int i) {
    return p + 3 * i - (kLast ? 4 : 0);
  }
  template <bool kLast>
  static V unpack(V v) {
    return expand_lanes < kLast ? 4 : 0 > (v);
  }
};

// Pairs of a line a and the next line b, 4 pixels per lane: as 32-bit
// words (upper << 16 | lower), a's word of lane kLane and b's side by side
// are what the first stage's word interleave of a and b gives; a shift and
// a mask do it without any shuffle.
template <class V, int kLane>
struct LanesPairs {
  using TileV = V;
  static constexpr int kTileLines = 16;
  static constexpr uint32_t kRecord = kRecordBytesCombined;
  static constexpr bool kPairs = true;
  static const uint8_t* pairs(const uint8_t* p, int i) { return p - 2 * kLane + 4 * i; }
  static V merge(V a, V b) {
    using VW = typename VecOf<uint32_t, sizeof(V)>::type;
    const VW x = bits<VW>(a), y = bits<VW>(b);
    if constexpr (kLane == 1) {
      return bits<V>((x >> 16) | (y & 0xFFFF0000u));
    } else {
      return bits<V>((x & 0xFFFFu) | (y << 16));
    }
  }
};

// A tile of L::kTileLines lines, line k's first pixel byte at at(k),
// pixels i.. (kPer per pixel block): lane j holds line block j % kBlocks
// of pixel block j / kBlocks. out(pixel) is where that pixel of the
// tile's first line goes.
template <class L, bool kLast, class At, class Out>
inline void lane_tile(At at, int i, Out out) {
  using V = typename L::TileV;
  constexpr int kPer = 16 / sizeof(typename L::Px::Texel);  // lines and pixels per lane
  constexpr int kBlocks = L::kTileLines / kPer;
  constexpr int kPixelBlocks = sizeof(V) / 16 / kBlocks;
  auto line = [&](int j, int k) { return at(j % kBlocks * kPer + k); };
  auto pixel = [&](int j) { return i + j / kBlocks * kPer; };
  V r[kPer];
  if constexpr (requires { L::kPairs; }) {
    QV_UNROLL
    for (int k = 0; k < kPer; k += 2) {
      QV_UNROLL
      for (int h = 0; h < 2; ++h) {
        const V a = lanes_from<V>([&](int j) { return L::pairs(line(j, k), pixel(j) + 4 * h); });
        const V b = lanes_from<V>([&](int j) { return L::pairs(line(j, k + 1), pixel(j) + 4 * h); });
        r[k + h] = L::merge(a, b);
      }
    }
    transpose_words_late(r);
  } else {
    QV_UNROLL
    for (int k = 0; k < kPer; ++k) {
      r[k] = L::template unpack<kLast>(
          lanes_from<V>([&](int j) { return L::template piece<kLast>(line(j, k), pixel(j)); }));
    }
    transpose_lanes(r, std::integral_constant<int, kPer>{});
  }
  QV_UNROLL
  for (int m = 0; m < kPer; ++m) {
    QV_UNROLL
    for (int b = 0; b < kPixelBlocks; ++b) {
      store_vec(out(pixel(b * kBlocks) + m), part<kBlocks * 16>(r[m], b));
    }
  }
}

struct Plain565W : Lanes565<W16u16> {
  using Px = Px565;
  using V = W16u16;
  static constexpr int kWidth = 16;
  template <bool kLast, class At, class Out>
  static void tile(At at, int i, Out out) {
    lane_tile<Plain565W, kLast>(at, i, out);
  }
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    return load_vec<V>(p + 2 * i);
  }
};

template <int kLane>
struct Combined565W : LanesPairs<W16u16, kLane> {
  using Px = Px565;
  using V = W16u16;
  static constexpr int kWidth = 16;
  template <bool kLast, class At, class Out>
  static void tile(At at, int i, Out out) {
    lane_tile<Combined565W, kLast>(at, i, out);
  }
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    // Even or odd words of 64 bytes: the compiler's even/odd extraction
    // (mask or shift, narrowing pack per 128-bit half, qword permute).
    const uint8_t* pairs = LanesPairs<V, kLane>::pairs(p, i);
    const V a = load_vec<V>(pairs), b = load_vec<V>(pairs + 32);
    return __builtin_shufflevector(a, b, kLane, kLane + 2, kLane + 4, kLane + 6, kLane + 8, kLane + 10,
                                   kLane + 12, kLane + 14, kLane + 16, kLane + 18, kLane + 20, kLane + 22,
                                   kLane + 24, kLane + 26, kLane + 28, kLane + 30);
  }
};

// Eight pixels: two 12-byte groups, one per 128-bit half, unpacked by a
// byte shuffle inside each half. One 32-byte load 4 bytes before the first
// pixel puts pixels 0-3 at bytes 4-15 and pixels 4-7 at bytes 16-27 (the 4
// bytes before are still inside the record: its header). The last block
// would read 4 bytes past the record that way, so it loads its two groups
// separately.
struct Rgb888W : Lanes888<W8u32> {
  using Px = Px888;
  using V = W8u32;
  static constexpr int kWidth = 8;
  template <bool kLast, class At, class Out>
  static void tile(At at, int i, Out out) {
    lane_tile<Rgb888W, kLast>(at, i, out);
  }
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    W32u8 bytes;
    if (!kLast) {
      const W32u8 raw = load_vec<W32u8>(p + 3 * i - 4);
      bytes = __builtin_shufflevector(raw, raw, 4, 5, 6, 4, 7, 8, 9, 4, 10, 11, 12, 4, 13, 14, 15, 4, 16, 17,
                                      18, 16, 19, 20, 21, 16, 22, 23, 24, 16, 25, 26, 27, 16);
    } else {
      const V16u8 lo = load_vec<V16u8>(p + 3 * i);
      const V16u8 hi = load_vec<V16u8>(p + 3 * i + 8);  // pixels 4-7 at bytes 4-15
      const W32u8 both =
          __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                  19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
      bytes = __builtin_shufflevector(both, both, 0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0, 20, 21,
                                      22, 20, 23, 24, 25, 20, 26, 27, 28, 20, 29, 30, 31, 20);
    }
    return bits<V>(bytes) | 0xFF000000u;
  }
};

}  // namespace extract_kernels
