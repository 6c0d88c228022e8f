// The 64-byte kernels of the pixel extraction (AVX-512 with byte and word
// permutes): pair tiles for 16-bit texels and the block loaders over 64-byte
// vectors. Included only by the AVX-512 copy.
#pragma once

#include <utility>

#include "capture/extract_vec32.h"

namespace extract_kernels {

// Sixteen lines by sixteen 16-bit pixels for the 64-byte copy, where a
// whole line piece is one load: pair(a, b, i) gives pixels i..i+15 of two
// lines a and b interleaved (32-bit element e: pixel i+e of a in the low
// half, of b in the high half), which is what the first transpose stage of
// a word tile would have made. Two stages inside the lanes and one
// two-source qword permute then leave two 32-byte texel-row pieces (all 16
// lines of one pixel) in each vector.
template <class L, bool kLast, class At, class Out>
inline void pair_tile(At at, int i, Out out) {
  using T = typename L::T;  // 16 x 32 bits
  using Q = typename VecOf<uint64_t, sizeof(T)>::type;
  T t[8];
  QV_UNROLL
  for (int q = 0; q < 8; ++q) t[q] = L::template pair<kLast>(at(2 * q), at(2 * q + 1), i);
  T u[8];
  QV_UNROLL
  for (int q = 0; q < 8; q += 2) {
    u[q] = unpack<uint32_t, 0>(t[q], t[q + 1]);      // pixels 4j, 4j+1 of pairs q, q+1 in lane j
    u[q + 1] = unpack<uint32_t, 1>(t[q], t[q + 1]);  // 4j+2, 4j+3
  }
  QV_UNROLL
  for (int d = 0; d < 4; ++d) {
    // Pixel 4j+d of pairs 0-3 (lo) and 4-7 (hi) in lane j.
    const int k = d / 2;
    const Q lo = bits<Q>(d % 2 ? unpack<uint64_t, 1>(u[k], u[k + 2]) : unpack<uint64_t, 0>(u[k], u[k + 2]));
    const Q hi =
        bits<Q>(d % 2 ? unpack<uint64_t, 1>(u[k + 4], u[k + 6]) : unpack<uint64_t, 0>(u[k + 4], u[k + 6]));
    const Q a = __builtin_shufflevector(lo, hi, 0, 1, 8, 9, 2, 3, 10, 11);    // pixels d, 4+d
    const Q b = __builtin_shufflevector(lo, hi, 4, 5, 12, 13, 6, 7, 14, 15);  // 8+d, 12+d
    store_vec(out(i + d), part<32>(a, 0));
    store_vec(out(i + 4 + d), part<32>(a, 1));
    store_vec(out(i + 8 + d), part<32>(b, 0));
    store_vec(out(i + 12 + d), part<32>(b, 1));
  }
}

// 64-byte vectors for machines with AVX-512 (byte and word permutes
// included), chosen at run time like the AVX2 copy. The two-source word
// permute and the byte permute reach across the whole vector, so a row
// block is one load and one permute.
template <size_t... I>
inline Z32u16 interleave_words(W16u16 a, W16u16 b, std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, (I / 2 + I % 2 * 16)...);
}

// The 64-byte copy: texel rows (orientations 1 and 3) as in the 32-byte
// one, whose unaligned loads and stores stay within fewer cache lines
// (the two-source permutes still shorten its shuffles); turned tiles over
// 64-byte vectors.
struct Plain565Z : Plain565W {
  using T = Z16u32;
  static constexpr bool kPairTile = true;
  static constexpr int kTileLines = 16;
  template <bool kLast, class At, class Out>
  static void tile(At at, int i, Out out) {
    pair_tile<Plain565Z, kLast>(at, i, out);
  }
  template <bool kLast>
  static T pair(const uint8_t* a, const uint8_t* b, int i) {
    return bits<T>(interleave_words(load_vec<W16u16>(a + 2 * i), load_vec<W16u16>(b + 2 * i),
                                    std::make_index_sequence<32>{}));
  }
};

struct Rgb888Z : Lanes888<Z16u32> {
  using Px = Px888;
  using V = W8u32;
  static constexpr int kWidth = 8;
  template <bool kLast, class At, class Out>
  static void tile(At at, int i, Out out) {
    lane_tile<Rgb888Z, kLast>(at, i, out);
  }
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    return Rgb888W::block<kLast>(p, i);
  }
};

template <int kLane>
struct Combined565Z : Combined565W<kLane> {
  using T = Z16u32;
  static constexpr bool kPairTile = true;
  template <bool kLast, class At, class Out>
  static void tile(At at, int i, Out out) {
    pair_tile<Combined565Z, kLast>(at, i, out);
  }
  template <bool kLast>
  static T pair(const uint8_t* a, const uint8_t* b, int i) {
    using P = LanesPairs<T, kLane>;
    return P::merge(load_vec<T>(P::pairs(a, i)), load_vec<T>(P::pairs(b, i)));
  }
};

}  // namespace extract_kernels
