// The copies of the pixel extraction, written once over any block loader:
// a line pixel by pixel, texel rows (orientations 1 and 3) and turned tiles
// (orientations 0 and 2). Each instruction-set level instantiates them with
// its own loaders. Included only by the extraction's own files.
#pragma once

#include <cstring>

#include "capture/extract_vec16.h"

namespace extract_kernels {

template <class Px>
inline void store(uint8_t* dst, size_t texel, typename Px::Texel v) {
  memcpy(dst + texel * sizeof(v), &v, sizeof(v));
}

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
// kernels: 8x8 or 4x4 tiles; wide ones: their tile(), a lane_tile or a
// pair_tile). The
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
      // The loader's own tile: lane_tile (extract_vec32.h) or pair_tile
      // (extract_vec64.h).
      auto run = [&](auto at) { L::template tile<kLast>(at, i, out); };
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

}  // namespace extract_kernels
