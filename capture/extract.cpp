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
#include "capture/extract.h"

#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "capture/decoder.h"
#include "display/layout.h"

// The AVX2 and AVX-512 kernels pass 32- and 64-byte vectors between
// helpers that are only ever inlined into those copies. GCC flattens them
// there; clang rejects such helpers outright when they are not themselves
// built for AVX, so its builds (the fuzz target) keep the 16-byte kernels.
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
template <class E, int kBytes> struct VecOf;
#define QV_VEC_OF(E)                                                               \
  template <> struct VecOf<E, 16> { using type = E __attribute__((vector_size(16))); }; \
  template <> struct VecOf<E, 32> { using type = E __attribute__((vector_size(32))); }; \
  template <> struct VecOf<E, 64> { using type = E __attribute__((vector_size(64))); };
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
    const Q hi = bits<Q>(d % 2 ? unpack<uint64_t, 1>(u[k + 4], u[k + 6]) : unpack<uint64_t, 0>(u[k + 4], u[k + 6]));
    const Q a = __builtin_shufflevector(lo, hi, 0, 1, 8, 9, 2, 3, 10, 11);     // pixels d, 4+d
    const Q b = __builtin_shufflevector(lo, hi, 4, 5, 12, 13, 6, 7, 14, 15);  // 8+d, 12+d
    store_vec(out(i + d), part<32>(a, 0));
    store_vec(out(i + 4 + d), part<32>(a, 1));
    store_vec(out(i + 8 + d), part<32>(b, 0));
    store_vec(out(i + 12 + d), part<32>(b, 1));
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
  static constexpr uint32_t kRecord = 496;  // record bytes of every 16-bit screen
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
  static constexpr int kTileLines = sizeof(V) / 4;  // 4 lines per lane
  static constexpr uint32_t kRecord = 736;          // record bytes of every 24-bit screen
  template <bool kLast>
  static const uint8_t* piece(const uint8_t* p, int i) {
    return p + 3 * i - (kLast ? 4 : 0);
  }
  template <bool kLast>
  static V unpack(V v) {
    return expand_lanes<kLast ? 4 : 0>(v);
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
  static constexpr uint32_t kRecord = 976;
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
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    // Even or odd words of 64 bytes: the compiler's even/odd extraction
    // (mask or shift, narrowing pack per 128-bit half, qword permute).
    const uint8_t* pairs = LanesPairs<V, kLane>::pairs(p, i);
    const V a = load_vec<V>(pairs), b = load_vec<V>(pairs + 32);
    return __builtin_shufflevector(a, b, kLane, kLane + 2, kLane + 4, kLane + 6, kLane + 8, kLane + 10, kLane + 12,
                                   kLane + 14, kLane + 16, kLane + 18, kLane + 20, kLane + 22, kLane + 24,
                                   kLane + 26, kLane + 28, kLane + 30);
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
  template <bool kLast>
  static V block(const uint8_t* p, int i) {
    return Rgb888W::block<kLast>(p, i);
  }
};

template <int kLane>
struct Combined565Z : Combined565W<kLane> {
  using T = Z16u32;
  static constexpr bool kPairTile = true;
  template <bool kLast>
  static T pair(const uint8_t* a, const uint8_t* b, int i) {
    using P = LanesPairs<T, kLane>;
    return P::merge(load_vec<T>(P::pairs(a, i)), load_vec<T>(P::pairs(b, i)));
  }
};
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

// Tile shape: kLines lines by kWidth pixels for the 16-byte kernels, the
// lane tiles' own for the wide ones.
template <class L>
constexpr int tile_lines() {
  if constexpr (requires { L::kTileLines; }) {
    return L::kTileLines;
  } else {
    return L::kLines;
  }
}

template <class L>
constexpr uint32_t record_of() {
  if constexpr (requires { L::kRecord; }) {
    return L::kRecord;
  } else {
    return 0;
  }
}

template <class L>
constexpr int tile_pixels() {
  if constexpr (requires { L::kPairTile; }) {
    return 16;
  } else if constexpr (requires { L::kTileLines; }) {
    constexpr int per = 16 / sizeof(typename L::Px::Texel);
    return per * static_cast<int>(sizeof(typename L::TileV) / 16) / (L::kTileLines / per);
  } else {
    return L::kWidth;
  }
}

// Orientations 0 and 2: line n is texel column n; row y holds pixel 239-y
// (0) or y (2). A tile of kLines lines is read kW pixels at a time,
// transposed in registers and stored as pieces of texel rows (16-byte
// kernels: 8x8 or 4x4 tiles; wide ones: lane_tile and pair_tile). The
// picture is swept in bands of kBand texel rows across all tiles: the rows
// of a texture lie a power of two apart, and walking down a whole column
// of tiles would keep evicting them from the few cache sets they map to.
template <class L, bool kBottomUp>
void copy_columns(uint8_t* dst, const Source& s, int orientation) {
  using Px = typename L::Px;
  using V = typename L::V;
  constexpr int kTexel = sizeof(typename Px::Texel);
  constexpr bool kLaneTiles = requires { L::kTileLines; };
  constexpr int kLines = tile_lines<L>();  // lines per tile
  constexpr int kW = tile_pixels<L>();     // pixels per tile
  // Two tiles per band where 240 allows it, else one.
  constexpr int kBand = kPixels % (2 * kW) == 0 ? 2 * kW : kW;
  static_assert(kPixels % kBand == 0);
  // Tiles copied as tiles: kWhole, or kEven where each line's record
  // follows the one before.
  constexpr uint8_t kWhole = 1, kEven = 2;
  uint8_t whole[400 / kLines];
  for (int n0 = 0; n0 < s.lines; n0 += kLines) {
    bool ok = true, even = kLaneTiles;
    for (int k = 0; k < kLines; ++k) {
      ok = ok && contiguous(s, s.line[n0 + k]);
      even = even && s.line[n0 + k] == s.line[n0] + k * record_of<L>();
    }
    whole[n0 / kLines] = !ok ? 0 : even ? kEven : kWhole;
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
  auto tile = [&](int n0, int i, auto last) {
#if QV_EXTRACT_AVX2
    if constexpr (kLaneTiles) {
      constexpr bool kLast = decltype(last)::value;
      auto out = [&](int pixel) { return row(pixel, n0); };
      auto run = [&](auto at) {
        if constexpr (requires { L::kPairTile; }) {
          pair_tile<L, kLast>(at, i, out);
        } else {
          lane_tile<L, kLast>(at, i, out);
        }
      };
      if (whole[n0 / kLines] == kEven) {
        // Lines a record apart: every load addresses the first line's
        // record plus a constant.
        const uint8_t* first = &capture_ring[s.line[n0] + s.first];
        run([first](int k) { return first + k * L::kRecord; });
      } else {
        run([&](int k) {
          const uint8_t* p = &capture_ring[s.line[n0 + k] + s.first];
          // Kept in a scalar register: the compiler would otherwise
          // compute the addresses as one vector and take each out again
          // with a shuffle.
          asm("" : "+r"(p));
          return p;
        });
      }
      return;
    }
#endif
    if constexpr (!kLaneTiles) {
      V r[kLines];
      QV_UNROLL
      for (int k = 0; k < kLines; ++k) {
        r[k] = L::template block<decltype(last)::value>(&capture_ring[s.line[n0 + k] + s.first], i);
      }
      transpose(r);
      QV_UNROLL
      for (int m = 0; m < kW; ++m) store_vec(row(i + m, n0), r[m]);
    }
  };
  // Groups of kGroup lines, each swept band by band: a group's source
  // (the part of each record a band reads and the rest of its cache lines,
  // which the next band reads) stays in the first-level cache from one band
  // to the next, where all 400 lines' would not. The wide tiles do best
  // with groups whose piece of each texel row is 320 bytes (the last group
  // may be shorter).
  constexpr int kGroup = kLaneTiles ? 320 / kTexel : 80;
  static_assert(kGroup % kLines == 0);
  for (int g = 0; g < s.lines; g += kGroup)
  for (int band = 0; band < kPixels; band += kBand) {
    const bool last_band = band + kBand == kPixels;
    for (int n0 = g; n0 < g + kGroup && n0 < s.lines; n0 += kLines) {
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
// AVX2 copy: the same kernels over 32-byte vectors (row blocks of 8 or 16
// pixels, lane tiles of 8 or 16 lines with 32-byte stores); AVX-512 copy:
// over 64-byte vectors (lane tiles of 16 lines, 64-byte stores for 32-bit
// texels).
template <class L> struct Wide;
template <> struct Wide<Plain565> { using type = Plain565W; using z = Plain565Z; };
template <> struct Wide<Rgb888> { using type = Rgb888W; using z = Rgb888Z; };
template <int kLane> struct Wide<Combined565<kLane>> {
  using type = Combined565W<kLane>;
  using z = Combined565Z<kLane>;
};

template <class L>
__attribute__((flatten, target("avx2"))) void copy_avx2(uint8_t* dst, const Source& s, int orientation) {
  copy_oriented<typename Wide<L>::type>(dst, s, orientation);
}

template <class L>
__attribute__((flatten, target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void copy_avx512(uint8_t* dst,
                                                                                        const Source& s,
                                                                                        int orientation) {
  copy_oriented<typename Wide<L>::z>(dst, s, orientation);
}
#endif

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

// 0: fastest kernels; 1: baseline; 2: no faster than the SSSE3 kernels;
// 3: no faster than the AVX2 kernels.
std::atomic<int> g_force_baseline{0};

template <class L>
void copy_picture(uint8_t* dst, const Source& s, int orientation) {
  const int force = g_force_baseline.load(std::memory_order_relaxed);
  const int level = cpu_level();
#if QV_EXTRACT_AVX2
  if (force == 0 && level >= 3) {
    copy_avx512<L>(dst, s, orientation);
    return;
  }
  if ((force == 0 || force == 3) && level >= 2) {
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

// The orientation one call of extract_with_orientation asks for, on its
// thread only; -1 otherwise.
thread_local int t_orientation = -1;

int orientation_now() {
  return t_orientation >= 0 ? t_orientation : extraction_orientation.load(std::memory_order_relaxed);
}

}  // namespace

void set_extraction_baseline(int flag) { g_force_baseline.store(flag, std::memory_order_relaxed); }

void extract_with_orientation(void (*routine)(uint8_t*, uint32_t), uint8_t* dst, uint32_t frame_start,
                              int orientation) {
  t_orientation = orientation < 0 ? 4 : orientation;
  routine(dst, frame_start);
  t_orientation = -1;
}

// All six run on the render thread and read the orientation once on entry.

void extract_upper_rgb888(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, 736, 16, 3);
  copy_picture<Rgb888>(dst, s, orientation);
}

void extract_lower_rgb888(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  lower_rule_a(s, frame, 736, 3, true);
  copy_picture<Rgb888>(dst, s, orientation);
}

void extract_upper_rgb565(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, 496, 16, 2);
  copy_picture<Plain565>(dst, s, orientation);
}

void extract_lower_rgb565(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  lower_rule_a(s, frame, 496, 2, false);
  copy_picture<Plain565>(dst, s, orientation);
}

void extract_combined_upper(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, 976, 18, 4);
  copy_picture<Combined565<1>>(dst, s, orientation);
}

void extract_combined_lower(uint8_t* dst, uint32_t frame) {
  const int orientation = orientation_now();
  Source s;
  lower_rule_b(s, frame);
  copy_picture<Combined565<0>>(dst, s, orientation);
}
