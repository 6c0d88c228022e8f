// Fuzz target for the capture stream, structure-aware: the input is a short
// program that describes a stream instead of spelling it. Its header picks
// the format the board sends (mode, rate code, the lower-screen flag), the
// pictures, the sound rate, the orientation and the sound capacity; then
// come operations: so many good frames or lines, a frame with bytes
// dropped or inserted, a flipped marker bit, an odd-offset shift, a
// truncated frame, garbage, a rate change, a mode change, a decoder reset,
// a stretch with the stream disabled, an empty buffer, the chunk sizes of
// the hand-over, extractions. Frames come from the stream synthesizer,
// made once per format and picture and reused, so a program of a few dozen
// bytes streams megabytes and reaches every decoder state: the validation
// depth, the 61st failed validation and restart_stream, rate changes and
// the ring's wrap.
//
// Checked on every call and every frame found, beside what ASan and UBSan
// see: a frame start is reported only once its validation depth has
// arrived since the last reset, its line numbers and kind are those of a
// frame, the published pair is the decoder's, the ring's positions stay
// consistent and bounded; in a stretch of whole frames every frame is
// found where it was written, as soon as its depth has arrived, with no
// restart; extraction writes nothing outside the picture (the rest of the
// picture buffer is poisoned) and gives the picture the extraction table
// gives, pixel by pixel; the sound extraction writes nothing beyond its
// capacity (an allocation of exactly that size).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "capture/audio_extract.h"
#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "capture/extract.h"
#include "core/display_settings.h"
#include "core/frame_handover.h"
#include "core/services.h"
#include "core/stream_format.h"
#include "sim/stream_synth.h"
#include "tests/fuzz/harness.h"

namespace {

// Bounds of one input: what it may stream in all (one and a half ring
// lengths: enough for the ring to wrap, and the search scans every byte
// that is no frame), how many pictures it extracts (each costs more than
// decoding a megabyte), how many operations it runs, and how many
// decode_stream calls it makes before small chunks give way to large ones
// (a 4 MiB stretch in 1-byte chunks would take seconds).
constexpr size_t kMaxStreamBytes = kRingBytes + kRingBytes / 2;
constexpr uint32_t kMaxExtractions = 2;
constexpr int kMaxOperations = 64;
constexpr uint32_t kMaxCalls = 3000;
constexpr uint32_t kLateChunk = 65536;

constexpr uint32_t kSyncWord = 0xCC33;
constexpr uint32_t kPictureBytes = 512 * 1024;    // a picture buffer's size
constexpr uint32_t kPieceBytes = kRingBytes / 2;  // the decoder's piece for long buffers

// ---------------------------------------------------------------------------
// Frames of the synthesizer, made once per (mode, code, flag, picture,
// sound) and kept: a frame takes milliseconds to synthesize.

// The pictures of both screens, by number: the noise pictures are three,
// by the seed of their generator.
enum Picture : int {
  kDefaultPicture,   // the synthesizer's own pattern
  kSyncPicture,      // pixel words that read as line-0 sync words
  kAlphabetPicture,  // pseudo-random bytes of 0x00, 0x33, 0xCC, 0xFF
  kBlackPicture,
  kWhitePicture,
  kNoisePicture,  // pseudo-random bytes, seed 1; then seeds 2, 3
  kPictureCount = kNoisePicture + 3,
};

struct Format {
  int mode;  // 1 or 3
  int code;  // 2, 4 or 14 (mode 1 only)
};
constexpr Format kFormats[] = {{1, 2}, {1, 4}, {1, 14}, {3, 2}, {3, 4}};

struct Frames {
  uint32_t record_bytes;
  std::array<std::vector<uint8_t>, 2> frame;  // code 4: upper, lower; else two in a row
};

// A screen of `width` display lines whose stream pixels are chosen per
// (display line, pixel) by `pixel`, which returns the RGB888 colour.
template <class F>
std::vector<uint8_t> make_screen(int width, F pixel) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * sim::kScreenHeight * 3);
  for (int y = 0; y < sim::kScreenHeight; ++y) {
    for (int x = 0; x < width; ++x) {
      // The synthesizer puts picture column x on display line x and row y
      // at pixel 239 - y.
      const std::array<uint8_t, 3> c = pixel(x, sim::kScreenHeight - 1 - y);
      memcpy(&rgb[(static_cast<size_t>(y) * width + x) * 3], c.data(), 3);
    }
  }
  return rgb;
}

std::vector<uint8_t> screen_picture(int picture, int mode, int width, uint32_t screen) {
  const uint32_t seed = picture >= kNoisePicture ? static_cast<uint32_t>(picture - kNoisePicture + 1) : 1;
  uint32_t state = (seed * 16 + screen) * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  };
  switch (picture >= kNoisePicture ? int{kNoisePicture} : picture) {
    case kSyncPicture:
      return make_screen(width, [&](int, int i) -> std::array<uint8_t, 3> {
        if (mode == 1) {
          // 0xCC33 from RGB565 (0xC8, 0x84, 0x98), then a black pixel: the
          // word pair of a line-0 marker at every other pixel.
          if (i % 2 == 0) return {0xC8, 0x84, 0x98};
          return {0, 0, 0};
        }
        // Three bytes per pixel: the pattern 33 CC 00 00 runs on across
        // the pixels, so every fourth byte from the line's first pixel
        // starts a sync word.
        static constexpr uint8_t kPattern[4] = {0x33, 0xCC, 0x00, 0x00};
        return {kPattern[(3 * i) % 4], kPattern[(3 * i + 1) % 4], kPattern[(3 * i + 2) % 4]};
      });
    case kNoisePicture:
      return make_screen(width, [&](int, int) -> std::array<uint8_t, 3> { return {next(), next(), next()}; });
    case kAlphabetPicture:
      return make_screen(width, [&](int, int) -> std::array<uint8_t, 3> {
        static constexpr uint8_t kAlphabet[4] = {0x00, 0x33, 0xCC, 0xFF};
        return {kAlphabet[next() & 3], kAlphabet[next() & 3], kAlphabet[next() & 3]};
      });
    case kBlackPicture:
      return make_screen(width, [](int, int) -> std::array<uint8_t, 3> { return {0, 0, 0}; });
    case kWhitePicture:
      return make_screen(width, [](int, int) -> std::array<uint8_t, 3> { return {0xFF, 0xFF, 0xFF}; });
    default: return {};
  }
}

const Frames& frames_for(Format format, bool flag, int picture, int sound) {
  using Key = std::tuple<int, int, bool, int, int>;
  static std::map<Key, std::unique_ptr<Frames>> cache;
  if (format.code == 2) flag = true;  // no flag in this format
  std::unique_ptr<Frames>& slot = cache[Key{format.mode, format.code, flag, picture, sound}];
  if (slot) return *slot;
  sim::SynthConfig cfg;
  cfg.mode = format.mode;
  cfg.code = format.code;
  cfg.lower_bit31 = flag;
  cfg.combined_401 = flag;
  if (sound) {
    // Many samples per line: a frame holds more than a buffer takes.
    cfg.sample_rate_hz = 200000;
    cfg.first_count = 500;
  }
  sim::StreamSynth synth(cfg);
  if (picture != kDefaultPicture) {
    const std::vector<uint8_t> upper = screen_picture(picture, format.mode, sim::kUpperWidth, 1);
    // Combined records interleave the screens: a black upper screen keeps
    // the sync words of the lower one apart.
    const int upper_kind = format.code == 14 && picture == kSyncPicture ? int{kBlackPicture} : picture;
    const std::vector<uint8_t> upper_used =
        upper_kind == picture ? upper : screen_picture(upper_kind, format.mode, sim::kUpperWidth, 1);
    const std::vector<uint8_t> lower = screen_picture(picture, format.mode, sim::kLowerWidth, 2);
    synth.set_upper(upper_used.data());
    synth.set_lower(lower.data());
  }
  slot = std::make_unique<Frames>();
  slot->record_bytes = synth.format().record_bytes;
  synth.append_frame(slot->frame[0]);
  synth.append_frame(slot->frame[1]);
  return *slot;
}

// ---------------------------------------------------------------------------
// One input's run.

struct Run {
  explicit Run(FuzzedDataProvider& provider) : in(provider) {}
  FuzzedDataProvider& in;

  // What the board sends.
  Format stream{1, 14};
  bool flag = true;
  int picture = kDefaultPicture;
  int sound = 0;
  int next_frame = 0;  // index into Frames::frame of the next whole frame

  // Bytes described since the last flush, and what was streamed in all.
  std::vector<uint8_t>* pending = nullptr;
  size_t streamed = 0;

  // The hand-over.
  std::vector<uint32_t> chunks{16384};
  size_t chunk_index = 0;
  uint32_t calls = 0;

  // What the harness knows of the decoder: bytes accepted since its last
  // reset and where its next byte goes, and the call under way.
  uint64_t received = 0;
  uint32_t write_pos = 0;
  uint32_t call_start_pos = 0;
  uint32_t call_length = 0;

  // Frames found, and how many of the next ones are extracted as the
  // render loop would (an extraction costs more than decoding a frame, so
  // only where the program asks).
  uint32_t found = 0;
  uint32_t extractions = 0;
  int armed = 0;

  // The capture loop passes its two condition variables; the offline
  // decoder passes none.
  bool conditions = false;
  bool observing = true;

  // While the stream since the last reset is whole frames of the
  // decoder's format and nothing else, every frame is found as soon as its
  // validation depth has arrived, where it was written, and the stream is
  // never restarted: the frames written, by stream offset since the reset.
  bool clean = false;
  uint64_t described = 0;  // stream bytes described since the reset
  struct Expected {
    uint64_t at;
    int32_t type;
  };
  std::vector<Expected> expected;
  size_t expected_next = 0;
  int sleeps_at_reset = 0;
  std::unique_ptr<uint8_t[]> sound_buffer;
  uint32_t sound_capacity = 0;
  uint16_t last_counter = 0xFFFF;  // the sample count as the extraction by hand keeps it
};

Run* g_run = nullptr;
pthread_cond_t g_frame_cond = PTHREAD_COND_INITIALIZER;
pthread_cond_t g_audio_cond = PTHREAD_COND_INITIALIZER;

// QV_FUZZ_TRACE=1 in the environment prints each operation and call of a
// run on standard error (to read what a found input does).
const bool g_trace = getenv("QV_FUZZ_TRACE") != nullptr;
#define TRACE(...) (g_trace ? fprintf(stderr, __VA_ARGS__) : 0)

uint8_t* picture_buffer() {
  static const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPictureBytes]);
  return buffer.get();
}

uint16_t ring16(uint32_t offset) {
  uint16_t v;
  memcpy(&v, &capture_ring[offset & kRingMask], 2);
  return v;
}

uint32_t ring32(uint32_t offset) {
  uint32_t v;
  memcpy(&v, &capture_ring[offset & kRingMask], 4);
  return v;
}

const StreamFormat* decoder_format() {
  const int32_t mode = decode_mode.load() == 3 ? 3 : 1;
  return stream_format(mode, g_stream_control.active_code.load());
}

// The six routines with the extraction table's row of each: where display
// line n of the screen comes from, and how its pixels are laid out.
enum class Lines { records, lower_a, lower_a_checked, lower_b };
struct Routine {
  void (*fn)(uint8_t*, uint32_t);
  int lines;              // 400 upper screen, 320 lower
  uint32_t texel;         // bytes
  uint32_t record_bytes;  // S
  uint32_t first;         // first pixel byte behind the line's header
  uint32_t step;          // bytes from one pixel to the next
  Lines source;
};
constexpr Routine kUpper888{extract_upper_rgb888, 400, 4, 736, 16, 3, Lines::records};
constexpr Routine kLower888{extract_lower_rgb888, 320, 4, 736, 16, 3, Lines::lower_a_checked};
constexpr Routine kUpper565{extract_upper_rgb565, 400, 2, 496, 16, 2, Lines::records};
constexpr Routine kLower565{extract_lower_rgb565, 320, 2, 496, 16, 2, Lines::lower_a};
constexpr Routine kCombinedUpper{extract_combined_upper, 400, 2, 976, 18, 4, Lines::records};
constexpr Routine kCombinedLower{extract_combined_lower, 320, 2, 976, 16, 4, Lines::lower_b};
constexpr Routine kRoutines[6] = {kUpper888, kLower888, kUpper565, kLower565, kCombinedUpper, kCombinedLower};

constexpr uint32_t kSkipped = 0xFFFFFFFF;  // a display line the rules leave unwritten
constexpr uint8_t kCanary = 0xA7;          // what the picture held before

// The checks that walk whole pictures and frames carry no coverage or
// address-sanitizer instrumentation: their branches say nothing about the
// capture code, their comparison hooks took a fifth of the run's time, and
// they read only the ring and the picture's own texels.
#if defined(__clang__)
#define QV_CHECKER __attribute__((no_sanitize("coverage", "address")))
#else
#define QV_CHECKER
#endif

// Ring offset of the header of display line n of the frame at f, by the
// extraction table (kSkipped: not written).
QV_CHECKER uint32_t line_source(const Routine& r, uint32_t f, uint32_t n) {
  const uint32_t s = r.record_bytes;
  if (r.source == Lines::records) return f + n * s;
  if (n < 318) return f + (82 + n) * s;
  const bool bit31 = capture_ring[(f + 3) & kRingMask] & 0x80;
  if (r.source == Lines::lower_b) {
    const uint32_t q = f + 401 * s - (bit31 ? 0 : 16);  // where the following frame begins
    const bool next_80 = (ring32(q + 80 * s) & 0x3FFFFFFF) == 0x50CC33;
    if (n == 318) return next_80 ? q + 80 * s : kSkipped;
    return next_80 ? q + s : q;
  }
  const uint32_t p = f + 400 * s - (bit31 ? 0 : 16);
  const bool record_80 = r.source == Lines::lower_a || (ring32(f + 80 * s) & 0x3FFFFFFF) == 0x50CC33;
  if (n == 318) return record_80 ? f + 80 * s : kSkipped;
  return record_80 ? p : p - s;
}

// The picture against the table, pixel by pixel: pixel i of display line n
// at its texel, skipped lines as they were.
QV_CHECKER void check_picture(const Routine& r, uint32_t frame, int32_t orientation, const uint8_t* pic) {
  const uint32_t lines = static_cast<uint32_t>(r.lines);
  for (uint32_t n = 0; n < lines; ++n) {
    const uint32_t header = line_source(r, frame, n);
    for (uint32_t i = 0; i < 240; ++i) {
      size_t texel;
      switch (orientation) {
        case 0: texel = (239 - i) * 512 + n; break;
        case 1: texel = (lines - 1 - n) * 256 + (239 - i); break;
        case 2: texel = i * 512 + n; break;
        default: texel = (lines - 1 - n) * 256 + i; break;
      }
      const uint8_t* got = pic + texel * r.texel;
      if (header == kSkipped) {
        for (uint32_t b = 0; b < r.texel; ++b) QV_FUZZ_CHECK(got[b] == kCanary);
        continue;
      }
      const uint32_t at = header + r.first + i * r.step;
      uint8_t want[4];
      if (r.texel == 2) {
        want[0] = capture_ring[at & kRingMask];
        want[1] = capture_ring[(at + 1) & kRingMask];
      } else {
        want[0] = capture_ring[at & kRingMask];
        want[1] = capture_ring[(at + 1) & kRingMask];
        want[2] = capture_ring[(at + 2) & kRingMask];
        want[3] = 0xFF;
      }
      for (uint32_t b = 0; b < r.texel; ++b) QV_FUZZ_CHECK(got[b] == want[b]);
    }
  }
}

// Runs one extraction routine with everything of the picture buffer
// outside the picture poisoned (a store there stops the run) and the
// picture checked against the table.
void extract_guarded(const Routine& routine) {
  if (g_run->extractions >= kMaxExtractions) return;
  ++g_run->extractions;
  uint8_t* pic = picture_buffer();
  const int32_t orientation = extraction_orientation.load();
  const uint32_t frame = current_frame_start();
  const uint32_t lines = static_cast<uint32_t>(routine.lines);
  const uint32_t texel = routine.texel;
  memset(pic, kCanary, kPictureBytes);
  ASAN_POISON_MEMORY_REGION(pic, kPictureBytes);
  if (orientation == 0 || orientation == 2) {
    // 240 texel rows of 512, the first `lines` texels of each.
    for (uint32_t y = 0; y < 240; ++y) ASAN_UNPOISON_MEMORY_REGION(pic + y * 512 * texel, lines * texel);
  } else if (orientation == 1 || orientation == 3) {
    // `lines` texel rows of 256, the first 240 texels of each.
    for (uint32_t y = 0; y < lines; ++y) ASAN_UNPOISON_MEMORY_REGION(pic + y * 256 * texel, 240 * texel);
  }
  routine.fn(pic, frame);
  if (orientation >= 0 && orientation <= 3) check_picture(routine, frame, orientation, pic);
  ASAN_UNPOISON_MEMORY_REGION(pic, kPictureBytes);
}

// What the render loop extracts for a frame of `type` in `mode`.
void extract_as_render_loop(int32_t mode, int32_t type) {
  if (mode == 3 && type == 1) extract_guarded(kUpper888);
  if (mode == 3 && type == 2) extract_guarded(kLower888);
  if (mode != 3 && type == 1) extract_guarded(kUpper565);
  if (mode != 3 && type == 2) extract_guarded(kLower565);
  if (mode != 3 && type == 4) {
    extract_guarded(kCombinedUpper);
    extract_guarded(kCombinedLower);
  }
}

// The sample extraction by hand: the frame's 800 groups in order, each
// adding as many sample frames as the 9-bit count advanced (at most 32),
// until the buffer is full. `last` is the count of the last group written
// whole, kept across calls.
QV_CHECKER uint32_t samples_by_hand(int32_t mode, int32_t type, uint32_t frame, uint32_t capacity,
                                    uint16_t& last, uint8_t* out) {
  uint32_t record_bytes = 0;
  if ((type == 1 || type == 2) && mode == 1) record_bytes = 496;
  if ((type == 1 || type == 2) && mode == 3) record_bytes = 736;
  if (type == 4 && mode == 1) record_bytes = 976;
  capacity &= ~3u;  // whole sample frames
  if (record_bytes == 0 || capacity == 0) return 0;
  uint32_t written = 0;
  for (uint32_t record = 0; record < 400; ++record) {
    for (uint32_t group = 0; group < 2; ++group) {
      const uint32_t at = frame + record * record_bytes + 4 + 6 * group;
      uint8_t g[6];
      for (uint32_t b = 0; b < 6; ++b) g[b] = capture_ring[(at + b) & kRingMask];
      const auto counter = static_cast<uint16_t>(g[0] | g[1] << 8);
      const uint32_t advance = std::min<uint32_t>((counter - last) & 0x1FFu, 32);
      for (uint32_t k = 0; k < advance; ++k) {
        memcpy(out + written, g + 2, 4);
        written += 4;
        if (written == capacity) return written;
      }
      last = counter;
    }
  }
  return written;
}

// The audio thread's call, against the extraction by hand.
void extract_sound(Run& r) {
  static uint8_t want[8192];
  const int32_t mode = decode_mode.load();
  const FrameHandover handover = current_frame();
  const int32_t type = handover.frame_type;
  const uint32_t n = extract_audio_samples(mode, r.sound_buffer.get(), r.sound_capacity);
  QV_FUZZ_CHECK(n <= (r.sound_capacity & ~3u));
  QV_FUZZ_CHECK(n % 4 == 0);
  QV_FUZZ_CHECK(n <= 400 * 2 * 32 * 4);  // 800 groups of at most 32 sample frames
  if (type != 1 && type != 2 && type != 4) QV_FUZZ_CHECK(n == 0);
  const uint32_t expected =
      samples_by_hand(mode, type, handover.frame_start, r.sound_capacity, r.last_counter, want);
  QV_FUZZ_CHECK(n == expected);
  QV_FUZZ_CHECK(n == 0 || memcmp(r.sound_buffer.get(), want, n) == 0);
  QV_FUZZ_CHECK(audio_last_counter() == r.last_counter);
}

void reset_sound(Run& r) {
  reset_audio_extraction();
  r.last_counter = 0xFFFF;
}

// Bytes of the current call appended when the decoder is at ring offset
// `write`. A call of 2 MiB or more is appended and searched in pieces of
// 2 MiB; below 4 MiB the position tells which piece the decoder is at.
// Beyond, positions repeat, and the whole call bounds what has arrived.
uint64_t appended_in_call(const Run& r, uint32_t write) {
  if (r.call_length < kPieceBytes || r.call_length >= kRingBytes) return r.call_length;
  return ((write - r.call_start_pos) & kRingMask) == kPieceBytes ? kPieceBytes : r.call_length;
}

// Frame observer: runs inside decode_stream for every frame found, after
// the pair is published and before the decoder moves past the frame.
void on_frame(void*) {
  Run& r = *g_run;
  ++r.found;
  const DecoderState s = decoder_state();
  TRACE("  frame at %u (read %u available %u write %u received %llu)\n", s.frame_start, s.read_pos,
        s.available, s.write_pos, static_cast<unsigned long long>(r.received));
  const StreamFormat* f = decoder_format();
  QV_FUZZ_CHECK(f != nullptr);
  const uint32_t start = s.frame_start;
  QV_FUZZ_CHECK(current_frame_start() == start);
  QV_FUZZ_CHECK(start % 2 == 0 && start < kRingBytes);

  // Its bytes have arrived: the validation depth lies between the frame
  // start and the write position, all of it received since the last reset
  // and not yet overwritten.
  QV_FUZZ_CHECK(s.read_pos == start);
  QV_FUZZ_CHECK(s.available >= f->validation_depth);
  QV_FUZZ_CHECK(s.available < kRingBytes);
  QV_FUZZ_CHECK(((start + s.available) & kRingMask) == s.write_pos);
  QV_FUZZ_CHECK(s.available <= r.received + appended_in_call(r, s.write_pos));

  // It is a frame: the line-0 marker, the numbers of the records after it
  // and the kind its flag bits give.
  const uint32_t w1 = ring16(start + 2);
  QV_FUZZ_CHECK(ring16(start) == kSyncWord && (w1 & f->sync_mask) == 0);
  int32_t kind = 1;
  uint32_t records = 400;
  if (f->code == 4) kind = (w1 & 0x4000) ? 1 : 2;
  if (f->code == 14) {
    kind = 4;
    records = (w1 & 0x8000) ? 401 : 400;
  }
  for (uint32_t n = 1; n < records; ++n) {
    QV_FUZZ_CHECK((ring32(start + n * f->record_bytes) & f->marker_mask) == kSyncWord + (n << 16));
  }
  if (f->code == 14) {
    QV_FUZZ_CHECK((ring32(start + records * f->record_bytes) & f->marker_mask) !=
                  kSyncWord + (records << 16));
  }
  QV_FUZZ_CHECK(current_frame_type() == kind);
  if (r.clean) {
    QV_FUZZ_CHECK(r.expected_next < r.expected.size());
    const Run::Expected& e = r.expected[r.expected_next++];
    QV_FUZZ_CHECK((e.at & kRingMask) == start && e.type == kind);
  }

  if (r.armed > 0) {
    --r.armed;
    extract_as_render_loop(decode_mode.load(), kind);
  }
  extract_sound(r);
}

int g_sleeps = 0;
void no_sleep(int64_t duration_ns) {
  QV_FUZZ_CHECK(duration_ns == 50 * kNsPerMs);
  ++g_sleeps;
}

// One decode_stream call, with what the harness knows of the decoder kept
// beside it and checked after it.
void call(Run& r, const uint8_t* bytes, uint32_t length) {
  ++r.calls;
  TRACE("  call %u bytes (enabled %d, reset pending %d)\n", length, g_stream_control.stream_enabled.load(),
        g_stream_control.reset_pending.load());
  const bool enabled = g_stream_control.stream_enabled.load() != 0;
  const DecoderState before = decoder_state();
  if (!enabled) {
    QV_FUZZ_CHECK(decode_stream(bytes, length, &g_frame_cond, &g_audio_cond) == 0);
    const DecoderState after = decoder_state();
    QV_FUZZ_CHECK(memcmp(&before, &after, sizeof before) == 0);  // dropped whole
    return;
  }
  if (g_stream_control.reset_pending.load()) {
    r.received = 0;
    r.write_pos = 0;
  }
  r.call_start_pos = r.write_pos;
  r.call_length = length;
  pthread_cond_t* frame_cond_p = r.conditions ? &g_frame_cond : nullptr;
  pthread_cond_t* audio_cond_p = r.conditions ? &g_audio_cond : nullptr;
  QV_FUZZ_CHECK(decode_stream(bytes, length, frame_cond_p, audio_cond_p) == 1);
  r.received += length;
  r.write_pos = (r.write_pos + length) & kRingMask;

  const DecoderState s = decoder_state();
  QV_FUZZ_CHECK(s.write_pos == r.write_pos);
  QV_FUZZ_CHECK(((s.read_pos + s.available) & kRingMask) == s.write_pos);
  QV_FUZZ_CHECK(s.read_pos % 2 == 0);
  QV_FUZZ_CHECK(s.available <= r.received);
  QV_FUZZ_CHECK(memcmp(&capture_ring[kRingBytes], &capture_ring[0], 4) == 0);  // the mirror bytes
  if (const StreamFormat* f = decoder_format()) {
    // Nothing waits longer than it must: a candidate until its depth, the
    // search until a sync word could start.
    if (s.synced) {
      QV_FUZZ_CHECK(s.available < f->validation_depth);
    } else {
      QV_FUZZ_CHECK(s.available <= 5);
    }
    if (r.clean) {
      // Candidates in the bytes between frames (a lower frame's last line)
      // may fail, never 61 in a row.
      QV_FUZZ_CHECK(g_sleeps == r.sleeps_at_reset);
      QV_FUZZ_CHECK(r.expected_next == r.expected.size() ||
                    r.expected[r.expected_next].at + f->validation_depth > r.received);
    }
  }
}

uint32_t next_chunk(Run& r) {
  uint32_t c = r.chunks[r.chunk_index++ % r.chunks.size()];
  if (r.calls >= kMaxCalls) c = c == 0 ? 0 : std::max(c, kLateChunk);
  return c;
}

// Hands what was described since the last flush to the decoder in the
// program's chunk sizes (0: all at once).
void flush(Run& r) {
  std::vector<uint8_t>& p = *r.pending;
  r.streamed += p.size();
  size_t at = 0;
  while (at < p.size()) {
    size_t c = next_chunk(r);
    if (c == 0 || c > p.size() - at) c = p.size() - at;
    call(r, p.data() + at, static_cast<uint32_t>(c));
    at += c;
  }
  p.clear();
}

// ---------------------------------------------------------------------------
// Stream operations: each describes more bytes of the stream.

const Frames& frames(const Run& r) { return frames_for(r.stream, r.flag, r.picture, r.sound); }

// The next whole frame of the stream (code 4 alternates upper and lower).
const std::vector<uint8_t>& next_frame(Run& r) {
  const std::vector<uint8_t>& f = frames(r).frame[r.next_frame];
  r.next_frame ^= 1;
  return f;
}

void append(Run& r, const uint8_t* bytes, size_t n) {
  // Copied with memcpy: the address sanitizer's memmove (which the
  // vector's insert calls) moves byte by byte.
  const size_t base = r.pending->size();
  r.pending->resize(base + n);
  if (n > 0) memcpy(r.pending->data() + base, bytes, n);
  r.described += n;
}

// Anything but whole frames makes the stream unclean until the next reset.
void damaged(Run& r) { r.clean = false; }

// After a reset asked for by the harness: the stream counts from 0 again,
// and it is clean if the board sends what the decoder expects.
void restart_expectations(Run& r) {
  const int32_t mode = decode_mode.load() == 3 ? 3 : 1;
  r.described = 0;
  r.sleeps_at_reset = g_sleeps;
  r.expected.clear();
  r.expected_next = 0;
  r.clean = r.observing && r.picture != kSyncPicture && mode == r.stream.mode &&
            g_stream_control.requested_code.load() == r.stream.code;
}
void op_frames(Run& r) {
  const int n = r.in.ConsumeIntegralInRange<int>(1, 16);
  for (int k = 0; k < n; ++k) {
    const int32_t type = r.stream.code == 14 ? 4 : r.stream.code == 4 && r.next_frame == 1 ? 2 : 1;
    if (r.clean) r.expected.push_back({r.described, type});
    const std::vector<uint8_t>& f = next_frame(r);
    append(r, f.data(), f.size());
  }
}

// Good line records that are not a whole frame: records first..first+n-1
// of the next frame (and of its tail), the frame itself not taken.
void op_lines(Run& r) {
  const std::vector<uint8_t>& f = frames(r).frame[r.next_frame];
  const uint32_t s = frames(r).record_bytes;
  const size_t first = r.in.ConsumeIntegralInRange<uint32_t>(0, 401) * size_t{s};
  const size_t n = r.in.ConsumeIntegralInRange<uint32_t>(1, 480) * size_t{s};
  if (first >= f.size()) return;
  damaged(r);
  append(r, f.data() + first, std::min(n, f.size() - first));
}

// The synthesizer's faults, on the next frame: bytes dropped or inserted
// at an offset, one marker bit flipped, one byte before the frame (the
// stream from there on at odd offsets), the frame cut short.
void op_damaged_frame(Run& r, int kind) {
  damaged(r);
  const std::vector<uint8_t>& f = next_frame(r);
  const size_t size = f.size();
  const size_t at = r.in.ConsumeIntegralInRange<size_t>(0, size);
  switch (kind) {
    case 0: {  // drop
      const size_t n = std::min<size_t>(r.in.ConsumeIntegralInRange<uint32_t>(1, 4096), size - at);
      append(r, f.data(), at);
      append(r, f.data() + at + n, size - at - n);
      break;
    }
    case 1: {  // insert
      const size_t n = r.in.ConsumeIntegralInRange<uint32_t>(1, 4096);
      const uint8_t value = r.in.ConsumeIntegral<uint8_t>();
      append(r, f.data(), at);
      r.pending->insert(r.pending->end(), n, value);
      r.described += n;
      append(r, f.data() + at, size - at);
      break;
    }
    case 2: {  // flip a marker bit of one record
      const uint32_t record = r.in.ConsumeIntegralInRange<uint32_t>(0, 401);
      const int bit = r.in.ConsumeIntegralInRange<int>(0, 31);
      const size_t base = r.pending->size();
      append(r, f.data(), size);
      const size_t byte = size_t{record} * frames(r).record_bytes + bit / 8;
      if (byte < size) (*r.pending)[base + byte] ^= static_cast<uint8_t>(1u << (bit % 8));
      break;
    }
    case 3:  // odd shift
      r.pending->push_back(r.in.ConsumeIntegral<uint8_t>());
      ++r.described;
      append(r, f.data(), size);
      break;
    default:  // truncate
      append(r, f.data(), at);
      break;
  }
}

// Bytes that are no stream: noise, sync words that lead nowhere (each a
// failed validation once the depth has arrived), zeros, or bytes taken
// from the input itself.
void op_garbage(Run& r) {
  damaged(r);
  const int kind = r.in.ConsumeIntegralInRange<int>(0, 3);
  if (kind == 3) {
    const std::vector<uint8_t> bytes = r.in.ConsumeBytes<uint8_t>(r.in.ConsumeIntegralInRange<size_t>(1, 64));
    append(r, bytes.data(), bytes.size());
    return;
  }
  const size_t n = r.in.ConsumeIntegralInRange<uint32_t>(1, 65536);
  const size_t base = r.pending->size();
  r.pending->resize(base + n, 0);
  r.described += n;
  uint8_t* p = r.pending->data() + base;
  if (kind == 0) {
    uint32_t state = r.in.ConsumeIntegral<uint32_t>();
    for (size_t i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      p[i] = static_cast<uint8_t>(state >> 24);
    }
  } else if (kind == 1) {
    static constexpr uint8_t kSync[4] = {0x33, 0xCC, 0x00, 0x00};
    for (size_t i = 0; i < n; ++i) p[i] = kSync[i % 4];
  }
}

// ---------------------------------------------------------------------------
// Control operations: the capture loop's and the menu's calls between two
// buffers. Each first hands over what was described before it.

uint8_t pick_code(FuzzedDataProvider& in) {
  static constexpr uint8_t kCodes[] = {2, 4, 14};
  const int i = in.ConsumeIntegralInRange<int>(0, 3);
  return i < 3 ? kCodes[i] : in.ConsumeIntegral<uint8_t>();
}

// Bytes that arrive while the stream is disabled: dropped whole.
void drop_some(Run& r) {
  const std::vector<uint8_t>& f = frames(r).frame[r.next_frame];
  const size_t n = r.in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t k = 0; k < n; ++k)
    call(r, f.data() + 16 * k, static_cast<uint32_t>(std::min<size_t>(f.size(), 16384)));
}

// The stream changes format as the board's mode register is rewritten.
void follow(Run& r, int mode, int code) {
  for (const Format& format : kFormats) {
    if (format.mode == mode && format.code == code) {
      r.stream = format;
      r.next_frame = 0;
    }
  }
}

void op_rate_change(Run& r) {
  flush(r);
  const uint8_t code = pick_code(r.in);
  const bool follows = r.in.ConsumeBool();
  fpga_rate_code = code;
  request_decoder_reset(code);
  drop_some(r);
  set_stream_enabled(1);
  if (follows) follow(r, r.stream.mode, code);
  restart_expectations(r);
}

// The capture loop's start: a colour mode is only ever set before the
// stream starts, with a decoder reset.
void op_mode_change(Run& r) {
  flush(r);
  const int32_t mode = r.in.ConsumeBool() ? 3 : 1;
  const bool follows = r.in.ConsumeBool();
  request_decoder_reset(g_stream_control.active_code.load());
  decode_mode = mode;
  drop_some(r);
  set_stream_enabled(1);
  if (follows) follow(r, mode, r.stream.code);
  restart_expectations(r);
}

void op_reset(Run& r) {
  flush(r);
  request_decoder_reset(g_stream_control.active_code.load());
  drop_some(r);
  set_stream_enabled(1);
  if (r.in.ConsumeBool()) r.next_frame = 0;
  restart_expectations(r);
}

void op_disabled_stretch(Run& r) {
  flush(r);
  set_stream_enabled(0);
  drop_some(r);
  set_stream_enabled(1);
}

void op_empty_buffer(Run& r) {
  flush(r);
  static const uint8_t nothing[1] = {0};
  call(r, nothing, 0);
}

void op_chunks(Run& r) {
  flush(r);
  static constexpr uint32_t kSizes[] = {0,   1,   2,   3,   5,    6,    7,     16,
                                        496, 512, 736, 976, 1024, 4096, 16384, 65536};
  r.chunks.clear();
  const int n = r.in.ConsumeIntegralInRange<int>(1, 4);
  for (int k = 0; k < n; ++k) {
    const int i = r.in.ConsumeIntegralInRange<int>(0, 16);
    r.chunks.push_back(i < 16 ? kSizes[i] : r.in.ConsumeIntegralInRange<uint32_t>(1, 1 << 18));
  }
  r.chunk_index = 0;
}

// The render loop's view at this moment: any routine, not only the one for
// the frame's type, on the frame the decoder published last, in any
// orientation. Like the render loop, nothing before a frame is found.
void op_extract_now(Run& r) {
  flush(r);
  const Routine& routine = kRoutines[r.in.ConsumeIntegralInRange<int>(0, 5)];
  if (current_frame_type() != -1) extract_guarded(routine);
}

void op_arm(Run& r) { r.armed += r.in.ConsumeIntegralInRange<int>(1, 4); }

void set_orientation(FuzzedDataProvider& in) {
  static constexpr int32_t kOrientations[] = {0, 1, 2, 3, 4, -1};
  extraction_orientation = kOrientations[in.ConsumeIntegralInRange<int>(0, 5)];
  set_extraction_baseline(in.ConsumeIntegralInRange<int>(0, 3));
}

void op_orientation(Run& r) {
  flush(r);
  set_orientation(r.in);
}

void set_sound_capacity(Run& r, uint32_t capacity) {
  r.sound_capacity = capacity;
  r.sound_buffer.reset(new uint8_t[capacity ? capacity : 1]);
}

void op_sound(Run& r) {
  flush(r);
  if (r.in.ConsumeBool()) {
    reset_sound(r);
  } else {
    set_sound_capacity(r, r.in.ConsumeIntegralInRange<uint32_t>(0, 8192));
  }
  extract_sound(r);
}

void op_stream_change(Run& r) {
  // The board's pictures or sound change (a new frame template); the
  // stream goes on in the same format.
  r.picture = r.in.ConsumeIntegralInRange<int>(0, kPictureCount - 1);
  r.sound = r.in.ConsumeIntegralInRange<int>(0, 1);
  r.flag = r.in.ConsumeBool();
  if (r.picture == kSyncPicture) damaged(r);
}

void op_conditions(Run& r) {
  flush(r);
  r.conditions = !r.conditions;
}

// Frames found unobserved (as in the capture loop, which installs no
// observer): only the checks after each call apply meanwhile.
void op_observer(Run& r) {
  flush(r);
  r.observing = !r.observing;
  set_frame_observer(r.observing ? on_frame : nullptr, nullptr);
  damaged(r);  // frames found meanwhile are not seen
}

void run_program(Run& r) {
  // Header: the format the board sends and the decoder runs.
  const Format format = kFormats[r.in.ConsumeIntegralInRange<int>(0, 4)];
  r.stream = format;
  r.flag = r.in.ConsumeBool();
  r.picture = r.in.ConsumeIntegralInRange<int>(0, kPictureCount - 1);
  r.sound = r.in.ConsumeIntegralInRange<int>(0, 1);
  r.next_frame = r.in.ConsumeIntegralInRange<int>(0, 1);
  set_orientation(r.in);
  set_sound_capacity(r, r.in.ConsumeBool() ? 8192 : r.in.ConsumeIntegralInRange<uint32_t>(0, 8192));

  decode_mode = format.mode;
  fpga_rate_code = static_cast<uint8_t>(format.code);
  request_decoder_reset(static_cast<uint8_t>(format.code));
  set_stream_enabled(1);
  restart_expectations(r);

  TRACE("format %d/%d flag %d picture %d sound %d next %d orientation %d capacity %u\n", format.mode,
        format.code, r.flag, r.picture, r.sound, r.next_frame, extraction_orientation.load(),
        r.sound_capacity);
  for (int op = 0; op < kMaxOperations && r.in.remaining_bytes() > 0; ++op) {
    const int id = r.in.ConsumeIntegralInRange<int>(0, 21);
    TRACE("op %d (pending %zu)\n", id, r.pending->size());
    switch (id) {
      case 0:
      case 1:
      case 2: op_frames(r); break;
      case 3: op_lines(r); break;
      case 4: op_damaged_frame(r, 0); break;
      case 5: op_damaged_frame(r, 1); break;
      case 6: op_damaged_frame(r, 2); break;
      case 7: op_damaged_frame(r, 3); break;
      case 8: op_damaged_frame(r, 4); break;
      case 9: op_garbage(r); break;
      case 10: op_rate_change(r); break;
      case 11: op_mode_change(r); break;
      case 12: op_reset(r); break;
      case 13: op_disabled_stretch(r); break;
      case 14: op_empty_buffer(r); break;
      case 15: op_chunks(r); break;
      case 16: op_extract_now(r); break;
      case 17: op_arm(r); break;
      case 18: op_orientation(r); break;
      case 19:
        if (r.in.ConsumeBool()) {
          op_sound(r);
        } else {
          op_stream_change(r);
        }
        break;
      case 20: op_conditions(r); break;
      default: op_observer(r); break;
    }
    // What the input may stream in all; a long stretch is handed over
    // before more is described, so the buffer stays bounded.
    if (r.streamed + r.pending->size() >= kMaxStreamBytes) break;
    if (r.pending->size() >= kRingBytes) flush(r);
  }
  flush(r);
  // The audio thread's last look at whatever the decoder left.
  extract_sound(r);
  TRACE("streamed %zu in %u calls, %u frames found, %u extractions, %d restarts\n", r.streamed, r.calls,
        r.found, r.extractions, g_sleeps / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> pending = [] {
    std::vector<uint8_t> v;
    v.reserve(kMaxStreamBytes + 2 * kRingBytes);
    return v;
  }();
  // The ring keeps what earlier inputs streamed: the decoder reads only
  // what arrived since its reset (checked on every call), and nothing is
  // extracted before a frame is found, so no earlier input decides this
  // one.
  FuzzedDataProvider in(data, size);
  Run r(in);
  r.pending = &pending;
  pending.clear();
  g_run = &r;
  g_sleeps = 0;
  g_services.sleep_ns = no_sleep;
  set_frame_observer(on_frame, nullptr);
  reset_sound(r);
  run_program(r);
  set_frame_observer(nullptr, nullptr);
  g_services.sleep_ns = real_sleep_ns;
  g_run = nullptr;
  return 0;
}
