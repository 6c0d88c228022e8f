// Helpers of the end-to-end tests: a run of build/quillon_demo in a folder
// of its own (offscreen, repeated snapshots, sound recorded to WAV), and the
// checks of its pictures and sound.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace e2e {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;

struct DemoRun {
  qvtest::TempDir dir;
  std::unique_ptr<qvtest::ChildProcess> child;
  std::string snapshot() const { return dir.file("snap.png"); }
  std::string wav() const { return dir.file("hdmi.wav"); }
};

// Starts the demo with the viewer's arguments and extra "NAME=value"
// settings. Every third presented frame replaces the snapshot.
void start_demo(DemoRun* run, const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Reads output for `ms` milliseconds (keeps the terminal drained).
void idle(qvtest::ChildProcess& child, int ms);

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // top row first
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};
bool read_png(const std::string& path, Picture* out);

// Does the picture show the board's test pattern for the layout and
// orientation, each screen's quadrant colours inside the rectangle that the
// layout gives for the picture's size? `why` tells what differs.
bool shows_pattern(const Picture& p, int layout, int orientation, std::string* why);
// The thread-sanitizer build draws far slower than the board's 60 frames
// per second. The decoder signals the render loop without waiting for it,
// so an instrumented render loop misses wake-ups; with the screens in
// alternate frames it can lock onto one of them and leave the other picture
// stale for good, and the ring's writer may come back to a frame's bytes
// while it is still being read. Pictures after a key are therefore checked
// in the main and address-sanitizer lanes only; the thread-sanitizer lane
// still runs every key, save, restart and end (with its race detection).
#if defined(__SANITIZE_THREAD__)
constexpr bool kLivePictureChecks = false;
#else
constexpr bool kLivePictureChecks = true;
#endif

// Polls the snapshot until it shows the pattern, or the time-out passes
// (only a short pause when kLivePictureChecks is off).
bool wait_for_pattern(DemoRun& run, int layout, int orientation, std::chrono::seconds timeout,
                      std::string* why);

// Does a screenshot (400 x 480) show both screens upright in the
// screenshot layout: the upper screen's quadrant colours at the top, the
// lower screen's centred below (black there when with_lower is false),
// black beside the lower screen?
bool shows_upright_screens(const Picture& p, bool with_lower, std::string* why);
// Does a decoded picture of one screen (400 or 320 x 240, upright) show
// that screen's quadrant colours?
bool shows_screen(const Picture& p, int screen, std::string* why);
// Column of the moving 8 x 8 black square in an upright picture of the
// upper screen (-1 when there is none).
int square_column(const Picture& upper);

// Waits for a line of the program's output that starts with `prefix`
// (searched from `from`) and returns it without its line end; empty after
// the time-out.
std::string wait_line(qvtest::ChildProcess& child, const std::string& prefix,
                      std::chrono::milliseconds timeout, size_t from = 0);

struct Wav {
  uint32_t channels = 0, rate = 0;
  std::vector<int16_t> samples;  // interleaved
};
bool read_wav(const std::string& path, Wav* out);
// Frequency of one channel from its rising zero crossings (0 when silent).
double tone_hz(const Wav& wav, uint32_t channel);

}  // namespace e2e
