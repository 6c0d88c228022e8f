// Pixel extraction: copies one screen of the last found frame out of the
// CaptureRing into a picture buffer, turned or mirrored by
// extraction_orientation, so the render loop uploads it as it is.
//
// Each routine first lists the ring offset of every display line (the
// record table and the lower-screen rules), then runs one copy kernel per
// orientation. Orientations 1 and 3 write each line as one texel row.
// Orientations 0 and 2 write each line as a texel column; those are copied
// in tiles of lines so every texel row gets a whole cache line per pass
// instead of one texel per line.
#include "capture/extract.h"

#include <cstring>

#include "capture/decoder.h"
#include "display/layout.h"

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

inline bool contiguous(const Source& s, uint32_t header) {
  return header != kSkip && header + s.record_bytes <= kRingBytes;
}

// Orientations 1 and 3: line n is texel row R-1-n, forwards (3) or
// backwards (1).
template <class Px, bool kBackwards>
void copy_rows(uint8_t* dst, const Source& s, int orientation) {
  using T = typename Px::Texel;
  for (int n = 0; n < s.lines; ++n) {
    const uint32_t header = s.line[n];
    if (header == kSkip) continue;
    if (!contiguous(s, header)) {
      copy_line_wrapped<Px>(dst, s, orientation, n);
      continue;
    }
    const uint8_t* p = &capture_ring[header + s.first];
    T row[kPixels];
    if (kBackwards) {
      for (int i = 0; i < kPixels; ++i) row[kPixels - 1 - i] = Px::load(p + i * s.step);
    } else {
      for (int i = 0; i < kPixels; ++i) row[i] = Px::load(p + i * s.step);
    }
    memcpy(dst + static_cast<size_t>(s.lines - 1 - n) * 256 * sizeof(T), row, sizeof(row));
  }
}

// Orientations 0 and 2: line n is texel column n; row y holds pixel 239-y
// (0) or y (2). Tiles of kTile lines fill a 64-byte run of each row.
template <class Px, bool kBottomUp>
void copy_columns(uint8_t* dst, const Source& s, int orientation) {
  using T = typename Px::Texel;
  constexpr int kTile = 64 / sizeof(T);
  for (int n0 = 0; n0 < s.lines; n0 += kTile) {
    const int count = s.lines - n0 < kTile ? s.lines - n0 : kTile;
    const uint8_t* src[kTile];
    bool whole = count == kTile;
    for (int k = 0; k < count; ++k) {
      const uint32_t header = s.line[n0 + k];
      whole = whole && contiguous(s, header);
      src[k] = whole ? &capture_ring[header + s.first] : nullptr;
    }
    if (!whole) {
      for (int k = 0; k < count; ++k) {
        const uint32_t header = s.line[n0 + k];
        if (header == kSkip) continue;
        if (!contiguous(s, header)) {
          copy_line_wrapped<Px>(dst, s, orientation, n0 + k);
          continue;
        }
        const uint8_t* p = &capture_ring[header + s.first];
        for (int i = 0; i < kPixels; ++i) {
          store<Px>(dst, texel_index(orientation, s.lines, n0 + k, i), Px::load(p + i * s.step));
        }
      }
      continue;
    }
    for (int i = 0; i < kPixels; ++i) {
      const int y = kBottomUp ? kPixels - 1 - i : i;
      T run[kTile];
      const uint32_t at = static_cast<uint32_t>(i) * s.step;
      for (int k = 0; k < kTile; ++k) run[k] = Px::load(src[k] + at);
      memcpy(dst + (static_cast<size_t>(y) * 512 + n0) * sizeof(T), run, sizeof(run));
    }
  }
}

template <class Px>
void copy_picture(uint8_t* dst, const Source& s, int orientation) {
  switch (orientation) {
    case 0: copy_columns<Px, true>(dst, s, orientation); break;
    case 1: copy_rows<Px, true>(dst, s, orientation); break;
    case 2: copy_columns<Px, false>(dst, s, orientation); break;
    case 3: copy_rows<Px, false>(dst, s, orientation); break;
    default: break;  // any other value writes nothing
  }
}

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

// All six run on the render thread and read frame_start and the
// orientation once on entry.

void extract_upper_rgb888(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, 736, 16, 3);
  copy_picture<Px888>(dst, s, orientation);
}

void extract_lower_rgb888(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  lower_rule_a(s, frame, 736, 3, true);
  copy_picture<Px888>(dst, s, orientation);
}

void extract_upper_rgb565(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, 496, 16, 2);
  copy_picture<Px565>(dst, s, orientation);
}

void extract_lower_rgb565(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  lower_rule_a(s, frame, 496, 2, false);
  copy_picture<Px565>(dst, s, orientation);
}

void extract_combined_upper(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  upper_source(s, frame, 976, 18, 4);
  copy_picture<Px565>(dst, s, orientation);
}

void extract_combined_lower(uint8_t* dst) {
  const uint32_t frame = current_frame_start();
  const int orientation = orientation_now();
  Source s;
  lower_rule_b(s, frame);
  copy_picture<Px565>(dst, s, orientation);
}
