// Pixel extraction: every routine in every orientation against pictures
// placed by the orientation table, the lower-screen rules with and without
// their markers and flags, frames across the ring's end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "capture/extract.h"
#include "core/display_settings.h"
#include "picture_checks.h"
#include "stream_helpers.h"

using namespace qvtest;

namespace {

constexpr size_t kBufferBytes = 512 * 1024;
constexpr uint8_t kUntouched = 0xA5;

struct Routine {
  const char* name;
  void (*extract)(uint8_t*, uint32_t);
  int mode;
  int code;
  int32_t type;  // frame type the render loop calls it for
  bool upper;
  int texel;  // bytes
};

const Routine kRoutines[] = {
    {"upper_rgb888", extract_upper_rgb888, 3, 2, 1, true, 4},
    {"lower_rgb888", extract_lower_rgb888, 3, 4, 2, false, 4},
    {"upper_rgb565", extract_upper_rgb565, 1, 4, 1, true, 2},
    {"lower_rgb565", extract_lower_rgb565, 1, 4, 2, false, 2},
    {"combined_upper", extract_combined_upper, 1, 14, 4, true, 2},
    {"combined_lower", extract_combined_lower, 1, 14, 4, false, 2},
};

std::vector<uint8_t> random_picture(int width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(static_cast<size_t>(width) * 240 * 3);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

// Texel value of display line n, pixel i of an upright picture: column n,
// row 239 - i, as the screen is seen in orientation 0.
uint32_t texel_of(const std::vector<uint8_t>& picture, int width, int n, int i, int texel) {
  const uint8_t* px = &picture[(static_cast<size_t>(239 - i) * width + n) * 3];
  if (texel == 4) return 0xFF000000u | px[2] << 16 | px[1] << 8 | px[0];
  return static_cast<uint32_t>((px[0] >> 3) << 11 | (px[1] >> 2) << 5 | (px[2] >> 3));
}

// Expected buffer from the orientation table; pixel(n, i, &v) returns false
// for pixels that are not written.
std::vector<uint8_t> expected_buffer(int orientation, int lines, int texel,
                                     const std::function<bool(int, int, uint32_t*)>& pixel) {
  std::vector<uint8_t> out(kBufferBytes, kUntouched);
  if (orientation < 0 || orientation > 3) return out;
  const int width = (orientation == 0 || orientation == 2) ? 512 : 256;
  for (int n = 0; n < lines; ++n) {
    for (int i = 0; i < 240; ++i) {
      uint32_t v;
      if (!pixel(n, i, &v)) continue;
      int x = 0, y = 0;
      extraction_position(orientation, lines, n, i, &x, &y);
      memcpy(&out[(static_cast<size_t>(y) * width + x) * texel], &v, texel);
    }
  }
  return out;
}

// Synthesizes a stream with known pictures and decodes it until a frame of
// the routine's type is the current one; that frame starts `before_end`
// bytes before the ring's end when before_end is not 0.
class Extraction : public testing::Test {
 protected:
  void decode(const Routine& r, const sim::SynthConfig& base, uint32_t before_end) {
    upper_ = random_picture(400, 11);
    lower_ = random_picture(320, 23);
    sim::SynthConfig cfg = base;
    cfg.mode = r.mode;
    cfg.code = r.code;
    sim::StreamSynth synth(cfg);
    synth.set_upper(upper_.data());
    synth.set_lower(lower_.data());
    std::vector<size_t> starts;
    std::vector<int> types;
    std::vector<uint8_t> s;
    for (int k = 0; k < 4; ++k) {
      starts.push_back(s.size());
      types.push_back(synth.append_frame(s));
    }
    size_t target = 0;
    while (types[target] != r.type) ++target;
    start_decoder(r.mode, r.code);
    if (before_end) feed_lead(static_cast<uint32_t>(kRingBytes - before_end - starts[target]));
    for (size_t at = 0; at < s.size(); at += 16384) {
      feed(s.data() + at, std::min<size_t>(16384, s.size() - at), 16384);
      if (!found_frames().empty() && found_frames().back().type == r.type) break;
    }
    ASSERT_EQ(current_frame_type(), r.type);
    frame_ = current_frame_start();
    if (before_end) {
      ASSERT_EQ(frame_, kRingBytes - before_end);
    }
  }

  // Runs the routine in orientations 0-3, 4 and -1 against `pixel`.
  // Every kernel build (the machine's fastest, the baseline one, the
  // 16-byte and 32-byte vector ones).
  void check(const Routine& r, const std::function<bool(int, int, uint32_t*)>& pixel) {
    std::vector<uint8_t> buffer(kBufferBytes);
    for (int baseline : {0, 1, 2, 3}) {
      set_extraction_baseline(baseline);
      for (int orientation : {0, 1, 2, 3, 4, -1}) {
        SCOPED_TRACE(testing::Message()
                     << r.name << " orientation " << orientation << " baseline " << baseline);
        memset(buffer.data(), kUntouched, buffer.size());
        extraction_orientation = orientation;
        r.extract(buffer.data(), frame_);
        std::vector<uint8_t> want = expected_buffer(orientation, r.upper ? 400 : 320, r.texel, pixel);
        size_t diff = 0;
        while (diff < want.size() && buffer[diff] == want[diff]) ++diff;
        EXPECT_EQ(diff, want.size()) << "first difference at byte " << diff;
      }
    }
    set_extraction_baseline(0);
    extraction_orientation = 0;
  }

  std::function<bool(int, int, uint32_t*)> picture_pixels(const Routine& r) {
    return [this, r](int n, int i, uint32_t* v) {
      *v = r.upper ? texel_of(upper_, 400, n, i, r.texel) : texel_of(lower_, 320, n, i, r.texel);
      return true;
    };
  }

  std::vector<uint8_t> upper_, lower_;
  uint32_t frame_ = 0;
};

TEST_F(Extraction, EveryRoutineAndOrientationReproducesThePictures) {
  const struct {
    const char* name;
    bool lower_bit31;
    bool combined_401;
    uint32_t before_end;
  } variants[] = {
      {"bit 31 set", true, true, 0},
      {"bit 31 clear", false, false, 0},
      {"across the ring's end", true, true, 1000},
      {"bit 31 clear, across the ring's end", false, false, 1000},
  };
  for (const auto& v : variants) {
    for (const Routine& r : kRoutines) {
      SCOPED_TRACE(v.name);
      sim::SynthConfig cfg;
      cfg.lower_bit31 = v.lower_bit31;
      cfg.combined_401 = v.combined_401;
      decode(r, cfg, v.before_end);
      check(r, picture_pixels(r));
    }
  }
}

// The 24-bit alternate-frame routine checks record 80's marker: without it
// line 318 stays as it was and line 319 comes from one record earlier (the
// record of line 317). The 16-bit one does not look.
TEST_F(Extraction, AlternateLowerWithoutLine80Marker) {
  for (const Routine& r : {kRoutines[1], kRoutines[3]}) {
    decode(r, sim::SynthConfig{}, 0);
    const uint32_t record80 = frame_ + 80 * (r.mode == 3 ? 736 : 496);
    capture_ring[record80 + 2] ^= 0x02;  // line number 80 -> 82
    if (r.mode == 3) {
      check(r, [this, r](int n, int i, uint32_t* v) {
        if (n == 318) return false;
        *v = texel_of(lower_, 320, n == 319 ? 317 : n, i, r.texel);
        return true;
      });
    } else {
      check(r, picture_pixels(r));
    }
  }
}

// Without the following frame's line-80 marker, line 318 stays as it was
// and line 319 comes from the following frame's record 0.
TEST_F(Extraction, CombinedLowerWithoutNextLine80Marker) {
  for (bool flag401 : {true, false}) {
    SCOPED_TRACE(flag401);
    const Routine& r = kRoutines[5];
    sim::SynthConfig cfg;
    cfg.combined_401 = flag401;
    decode(r, cfg, 0);
    const uint32_t q = frame_ + 401 * 976 - (flag401 ? 0 : 16);
    capture_ring[q + 80 * 976 + 2] ^= 0x01;  // line number 80 -> 81
    for (int i = 0; i < 240; ++i) {
      const uint16_t word = static_cast<uint16_t>(0x1000 + 7 * i);
      memcpy(&capture_ring[q + 16 + 4 * i], &word, 2);
    }
    check(r, [this, r](int n, int i, uint32_t* v) {
      if (n == 318) return false;
      *v = n == 319 ? 0x1000u + 7 * i : texel_of(lower_, 320, n, i, r.texel);
      return true;
    });
  }
}

}  // namespace
