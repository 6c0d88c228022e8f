// Stream synthesizer: writes the byte stream the board sends on endpoint
// 0x82 (line records with markers, sound groups and pixel bytes) from
// pictures of both screens. Shared by the board simulator's stream source,
// the tests, the fuzz corpus and the benchmarks.
//
// Pictures are given as a person sees each screen upright with orientation
// 0: upper 400 x 240, lower 320 x 240, RGB888, row-major, row 0 at the top.
// The synthesizer places them so that the extraction routines in
// orientation 0 give them back (for mode 1 after the RGB565 quantisation of
// rgb565() below): picture column x is display line n = x, picture row y is
// pixel i = 239 - y of that line.
//
// Stream layout written per rate code (S = record bytes of the format):
//   code 2:  upper frames of 400 records, back to back.
//   code 4:  upper and lower frames alternate (bit 30 of the line-0 marker
//            set for upper). A lower frame carries display lines 0-317 in
//            records 82-399 and line 318 in record 80; the panel's last
//            line follows the frame as a tail: with bit 31 of the line-0
//            marker set (default) a whole record whose marker carries line
//            number 400, with bit 31 clear the bare pixel bytes without a
//            header. The next frame starts after the tail.
//   code 14: every record carries a lower pixel (bytes 16+4i, 17+4i) and an
//            upper pixel (18+4i, 19+4i). Upper lines 0-399 are records
//            0-399, lower lines 0-317 records 82-399; the lower screen's
//            lines 318 and 319 of a frame travel in records 80 and 1 of the
//            following frame. With bit 31 set (default) the frame has 401
//            records (number 400 is filler); with bit 31 clear 400 records
//            and a 960-byte filler run without header, so the next frame
//            starts 976*401 - 16 bytes after this one.
//
// Sound: each record carries two groups. The board's sample count at group
// j of the stream (counting only groups of a frame's 400 records, so tails
// and fillers repeat the last group) is first_count + floor(j * sample_rate
// / (2 * line_rate)); the group holds the counter's low 16 bits and the
// sample sample_value(count). The extraction of consecutive frames therefore
// yields sample_value(first_count), sample_value(first_count + 1), ... as
// long as sample_rate <= 2 * line_rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

constexpr int kUpperWidth = 400;    // display lines of the upper screen
constexpr int kLowerWidth = 320;    // display lines of the lower screen
constexpr int kScreenHeight = 240;  // pixels per line

// Byte sizes of one format (mode 1 or 3, code 2, 4 or 14).
struct SynthFormat {
  int mode = 1;
  int code = 14;
  uint32_t record_bytes = 976;
  uint32_t pixel_bytes = 960;
  uint32_t frame_bytes = 390400;  // 400 records
};
// Returns false for a combination the board never sends (mode 3, code 14,
// or unknown values).
bool synth_format(int mode, int code, SynthFormat* out);

// The RGB565 word the board sends for an RGB888 colour.
inline uint16_t rgb565(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

// Deterministic test signal: the stereo sample the board took as its
// sample number `count` (a different value per channel and count).
void sample_value(uint32_t count, int16_t* left, int16_t* right);

// Fault injected into the next frame written.
enum class FaultKind {
  none,
  drop_bytes,       // remove `count` bytes at frame byte `offset`
  insert_bytes,     // insert `count` bytes (value `value`) at frame byte `offset`
  flip_marker_bit,  // flip bit `bit` of the marker word of record `record`
  odd_shift,        // one extra byte before the frame: the stream from here
                    // on sits at odd offsets
  truncate_frame,   // the frame ends after `count` bytes; the next follows
  garbage_before,   // `count` pseudo-random bytes before the frame
};

struct Fault {
  FaultKind kind = FaultKind::none;
  uint32_t offset = 0;
  uint32_t count = 0;
  uint32_t record = 0;
  int bit = 0;
  uint8_t value = 0;
};

struct SynthConfig {
  int mode = 1;                  // 1: RGB565, 3: RGB888
  int code = 14;                 // 2, 4 or 14
  bool lower_bit31 = true;       // code 4: bit 31 of a lower frame's line-0 marker
  bool combined_401 = true;      // code 14: bit 31 set, 401 records per frame
  bool start_with_upper = true;  // code 4: kind of the first frame
  double sample_rate_hz = 32500;
  double line_rate_hz = 24000;  // records per second (two groups each)
  uint32_t first_count = 0;     // board's sample count at the first group
};

class StreamSynth {
 public:
  // An invalid (mode, code) falls back to mode 1, code 14; check
  // synth_format first when the values come from outside.
  explicit StreamSynth(const SynthConfig& config);

  const SynthConfig& config() const { return config_; }
  const SynthFormat& format() const { return format_; }

  // Picture of each screen for the frames written from now on (copied).
  // nullptr restores the default picture (a distinct pattern per screen).
  void set_upper(const uint8_t* rgb);  // 400*240*3 bytes
  void set_lower(const uint8_t* rgb);  // 320*240*3 bytes
  const std::vector<uint8_t>& upper() const { return upper_; }
  const std::vector<uint8_t>& lower() const { return lower_; }

  // Fault for the next frame; several may be queued, one is used per frame.
  void queue_fault(const Fault& fault);

  // Appends the next frame with its tail or filler to out. Returns the
  // frame's type as the decoder reports it (1 upper, 2 lower, 4 both).
  int append_frame(std::vector<uint8_t>& out);

  // Endless stream: fills dst with the next n bytes, writing frames as
  // needed. The simulated board's endpoint 0x82 calls this per transfer.
  void read(uint8_t* dst, size_t n);

  // Frames written so far and the sample count the next group will carry.
  uint64_t frames_written() const { return frames_; }
  uint64_t next_count() const;

 private:
  void write_sound(uint8_t* header, bool advance);
  void put_pixel(uint8_t* at, const std::vector<uint8_t>& picture, int width, int n, int i) const;

  SynthConfig config_;
  SynthFormat format_;
  std::vector<uint8_t> upper_, lower_;
  std::vector<uint8_t> previous_lower_;  // code 14: lines 318/319 of the last frame
  bool have_previous_lower_ = false;
  std::vector<Fault> faults_;
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
  uint64_t frames_ = 0;
  uint64_t group_ = 0;       // groups written inside frames
  uint32_t last_count_ = 0;  // count carried by the last group
  bool next_upper_ = true;
  uint32_t noise_ = 0x1234567u;
};

}  // namespace sim
