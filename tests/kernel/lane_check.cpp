// quillon_lane_check: the host-side checks of the kernel lane's viewer run
// (tests/kernel/viewer_run.sh) on what the virtual machine showed and played:
//
//   quillon_lane_check pattern SCREEN.ppm|PICTURE.png LAYOUT ORIENTATION
//       the board's test pattern (each screen's quadrant colours) inside
//       the rectangles the viewer's own layout gives the screen's size
//   quillon_lane_check no-legend SCREEN.ppm LAYOUT
//       nothing lit where the start-up legend stands (left of the pictures)
//   quillon_lane_check console SCREEN.ppm
//       console text in the screen's first text line, and none of the
//       pattern's colours anywhere
//   quillon_lane_check wav SOUND.wav SECONDS FRAMES
//       440 Hz on the left, 660 Hz on the right, from the first to the last
//       tone as many seconds as the viewer streamed (SECONDS, measured by
//       the host), sounding for at least a quarter of that time (frames the
//       emulated machine takes in late or misses leave gaps); reported
//       beside the FRAMES the board sent (0: not known). The recording may
//       still be being written (its header without lengths).
//
// Screens are the binary PPM files of QEMU's screendump, or the viewer's own
// PNG snapshots (QUILLON_SNAPSHOT). Each check prints
// one line saying what it found and exits 0 when it holds, 1 when not, 2 on
// bad arguments or an unreadable file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/display_settings.h"
#include "display/display_state.h"
#include "display/layout.h"
#include "tests/e2e/demo_run.h"

namespace {

using e2e::Picture;

bool read_ppm(const std::string& path, Picture* out) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  uint32_t width = 0, height = 0, maxval = 0;
  if (!(in >> magic >> width >> height >> maxval) || magic != "P6" || maxval != 255) return false;
  in.get();  // the one white-space byte before the samples
  out->width = width;
  out->height = height;
  out->rgb.assign(static_cast<size_t>(width) * height * 3, 0);
  in.read(reinterpret_cast<char*>(out->rgb.data()), static_cast<std::streamsize>(out->rgb.size()));
  return in.gcount() == static_cast<std::streamsize>(out->rgb.size()) && width > 0 && height > 0;
}

bool lit(const uint8_t* px) { return px[0] > 24 || px[1] > 24 || px[2] > 24; }

// One of the pattern's six saturated colours (red, green, blue, cyan,
// magenta, yellow): some channels full, some empty.
bool saturated(const uint8_t* px) {
  int full = 0, empty = 0;
  for (int c = 0; c < 3; ++c) {
    full += px[c] > 200;
    empty += px[c] < 40;
  }
  return full >= 1 && empty >= 1 && full + empty == 3;
}

int check_pattern(const Picture& p, int layout, int orientation) {
  std::string why;
  if (!e2e::shows_pattern(p, layout, orientation, &why)) {
    printf("no test pattern for layout %d orientation %d on %ux%u: %s\n", layout, orientation, p.width,
           p.height, why.c_str());
    return 1;
  }
  printf("test pattern of both screens for layout %d orientation %d on %ux%u\n", layout, orientation, p.width,
         p.height);
  return 0;
}

int check_no_legend(const Picture& p, int layout) {
  // The legend's box starts 32 pixels in from the upper left; the band
  // checked ends left of the pictures.
  g_display.resolution_report = 0;
  g_display.screen_width = p.width;
  g_display.screen_height = p.height;
  set_screen_layout(layout);
  set_orientation(0);
  compute_layout();
  float left = g_display.upper_rect.x;
  if (layout != 0 && g_display.lower_rect.x < left) left = g_display.lower_rect.x;
  const uint32_t right = static_cast<uint32_t>(std::fmin(left - 2.0f, 450.0f));
  if (right < 64) {
    printf("no room left of the pictures to look for the legend\n");
    return 1;
  }
  int count = 0;
  for (uint32_t y = 34; y < 70 && y < p.height; ++y) {
    for (uint32_t x = 34; x < right; ++x) count += lit(p.at(x, y));
  }
  printf("%d lit pixels where the start-up legend stands (x 34..%u, y 34..69)\n", count, right - 1);
  return count == 0 ? 0 : 1;
}

int check_console(const Picture& p) {
  // The console's first text line (the guest writes one there before the
  // viewer starts); the viewer draws nothing in the top 32 rows left of
  // its pictures, and its last frame is black.
  int text = 0;
  for (uint32_t y = 0; y < 16 && y < p.height; ++y) {
    for (uint32_t x = 0; x < 256 && x < p.width; ++x) text += lit(p.at(x, y)) && !saturated(p.at(x, y));
  }
  int colour = 0;
  for (uint32_t y = 0; y < p.height; y += 2) {
    for (uint32_t x = 0; x < p.width; x += 2) colour += saturated(p.at(x, y));
  }
  printf("console: %d text pixels in its first line, %d pixels of the pattern's colours\n", text, colour);
  return text >= 20 && colour == 0 ? 0 : 1;
}

// A channel's tone and where it sounds. The viewer plays each frame's
// samples as the frame arrives; frames the machine could not take in leave
// gaps, and the pieces on either side of a gap join out of phase. So the
// tone is the median distance between rising zero crossings, which such
// joins do not move, and the sound's extent is measured in 10 ms blocks.
struct ToneMeasure {
  double hz = 0;
  double first_s = -1;  // first and last block with sound
  double last_s = -1;
  double sounding_s = 0;  // blocks with sound, in seconds
};

ToneMeasure measure_tone(const e2e::Wav& wav, uint32_t channel) {
  ToneMeasure m;
  const size_t frames = wav.samples.size() / wav.channels;
  auto at = [&](size_t i) { return wav.samples[i * wav.channels + channel]; };
  std::vector<size_t> intervals;
  size_t last_cross = 0;
  for (size_t i = 1; i < frames; ++i) {
    if (at(i - 1) < 0 && at(i) >= 0) {
      if (last_cross != 0) intervals.push_back(i - last_cross);
      last_cross = i;
    }
  }
  if (intervals.size() >= 3) {
    std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
    m.hz = static_cast<double>(wav.rate) / static_cast<double>(intervals[intervals.size() / 2]);
  }
  const size_t block = wav.rate / 100;
  for (size_t b = 0; b + block <= frames; b += block) {
    int peak = 0;
    for (size_t i = b; i < b + block; ++i) peak = std::max(peak, std::abs(static_cast<int>(at(i))));
    if (peak < 1000) continue;
    if (m.first_s < 0) m.first_s = static_cast<double>(b) / wav.rate;
    m.last_s = static_cast<double>(b + block) / wav.rate;
    m.sounding_s += 0.01;
  }
  return m;
}

// A recording still being written has no lengths in its header yet (they
// are filled in when it is closed): such a copy gets the lengths of what it
// holds, beside it, and that is read.
std::string whole_recording(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 44 || data.compare(0, 4, "RIFF") != 0 || data.compare(36, 4, "data") != 0) return path;
  auto put = [&](size_t at, size_t value) {
    for (int i = 0; i < 4; ++i)
      data[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(4, data.size() - 8);
  put(40, data.size() - 44);
  const std::string copy = path + ".whole";
  std::ofstream(copy, std::ios::binary) << data;
  return copy;
}

int check_wav(const std::string& path, double seconds, double frames) {
  e2e::Wav wav;
  if (!e2e::read_wav(whole_recording(path), &wav) || wav.channels != 2 || wav.rate == 0) {
    printf("%s: not a 16-bit stereo WAV file\n", path.c_str());
    return 1;
  }
  const ToneMeasure left = measure_tone(wav, 0);
  const ToneMeasure right = measure_tone(wav, 1);
  const double span = left.last_s - left.first_s;
  const double sounding = span > 0 ? left.sounding_s / span : 0.0;
  printf(
      "sound: 440 Hz left (%.1f Hz), 660 Hz right (%.1f Hz) from %.1f s to %.1f s of %.1f s recorded: %.1f s "
      "for "
      "%.1f s of streaming; sounding %.0f %% of it (%.1f s)",
      left.hz, right.hz, left.first_s, left.last_s, static_cast<double>(wav.samples.size() / 2) / wav.rate,
      span, seconds, 100 * sounding, left.sounding_s);
  if (frames > 0) printf(" for the %.0f frames (%.1f s) the board sent", frames, frames / 60);
  printf("\n");
  // The median interval is a whole number of samples: 440 Hz at 44.1 kHz
  // is 100.2 samples, so either neighbour of the true value can come out.
  const bool tones = std::fabs(left.hz - 440) < 6 && std::fabs(right.hz - 660) < 10;
  // The host measures the streamed time from console lines it polls for,
  // so it is off by a fraction of a second each way.
  const bool length = std::fabs(span - seconds) <= std::fmax(1.5, 0.15 * seconds);
  // Frames the emulated machine takes in late or misses leave gaps; the
  // sound must still fill a good part of the time.
  const bool filled = sounding >= 0.25;
  return tones && length && filled ? 0 : 1;
}

int usage() {
  fprintf(stderr,
          "usage: quillon_lane_check pattern SCREEN.ppm LAYOUT ORIENTATION | no-legend SCREEN.ppm LAYOUT |\n"
          "                          console SCREEN.ppm | wav SOUND.wav SECONDS FRAMES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string what = argv[1];
  if (what == "wav") return argc == 5 ? check_wav(argv[2], std::atof(argv[3]), std::atof(argv[4])) : usage();
  Picture p;
  const std::string file = argv[2];
  const bool png = file.size() > 4 && file.compare(file.size() - 4, 4, ".png") == 0;
  if (!(png ? e2e::read_png(file, &p) : read_ppm(file, &p))) {
    printf("%s: not a binary PPM screen or a PNG picture\n", argv[2]);
    return 2;
  }
  if (what == "pattern" && argc == 5) return check_pattern(p, std::atoi(argv[3]), std::atoi(argv[4]));
  if (what == "no-legend" && argc == 4) return check_no_legend(p, std::atoi(argv[3]));
  if (what == "console" && argc == 3) return check_console(p);
  return usage();
}
