// Helpers of the end-to-end tests (see demo_run.h).
#include "tests/e2e/demo_run.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/display_settings.h"
#include "display/display_state.h"
#include "display/layout.h"

namespace e2e {

void start_demo(DemoRun* run, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{qvtest::build_dir() + "/quillon_demo"};
  argv.insert(argv.end(), args.begin(), args.end());
  qvtest::SpawnOptions options;
  options.cwd = run->dir.path();
  options.env = {
      "QUILLON_DISPLAY=offscreen:" + std::to_string(kWidth) + "x" + std::to_string(kHeight),
      "QUILLON_SNAPSHOT=" + run->snapshot(),
      "QUILLON_SNAPSHOT_FRAME=1",
      "QUILLON_SNAPSHOT_EVERY=3",
      "QUILLON_AUDIO_HDMI=tee:null,'" + run->wav() + "',wav",
      "QUILLON_AUDIO_LOCAL=null",
      "QUILLON_SIM_BOOT_MS=300",
      // Mesa rasterizes on the render thread: no rasterizer threads of its
      // own, whose locking the thread sanitizer cannot follow.
      "LP_NUM_THREADS=0",
  };
  // The caller's settings follow the built-in ones, so a name given in both is in the list twice,
  // the caller's entry last.
  options.env.insert(options.env.end(), env.begin(), env.end());
  // DemoRun declares dir before child, so the child object is destroyed first, while its working
  // folder still exists.
  run->child = std::make_unique<qvtest::ChildProcess>(argv, options);
}

// Waits for a text the demo is not expected to print, so the wait runs to its time-out while
// output is collected. The result is ignored because only the elapsed time matters.
void idle(qvtest::ChildProcess& child, int ms) {
  child.wait_for(std::string("\x01\x02 never printed"), std::chrono::milliseconds(ms));
}

// Returns false for a file that is absent or cannot be decoded, which wait_for_pattern treats as a
// reason to poll again. After a failed decode the size fields of out are already overwritten, so
// use out only on true.
bool read_png(const std::string& path, Picture* out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // The format must be set before PNG_IMAGE_SIZE, which computes the buffer size from it. RGB
  // gives three bytes per pixel, as Picture::at expects.
  image.format = PNG_FORMAT_RGB;
  out->width = image.width;
  out->height = image.height;
  out->rgb.assign(PNG_IMAGE_SIZE(image), 0);
  // A row stride of 0 means tightly packed rows, top row first, so at() can index with width
  // alone.
  if (!png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

namespace {

struct Rgb {
  int r, g, b;
};

// The board's pattern, each screen seen upright: [screen][row][column].
constexpr Rgb kPattern[2][2][2] = {
    {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}},
    {{{0, 255, 255}, {255, 0, 255}}, {{255, 255, 0}, {128, 128, 128}}},
};

// The source quadrant that lands in display quadrant (qx, qy) (qy 0 = top):
// 1 turns each picture a quarter anticlockwise (its top edge at the left),
// 2 mirrors 0 top to bottom, 3 mirrors 1 left to right.
Rgb expected_colour(int screen, int orientation, int qx, int qy) {
  // Example for orientation 1: display quadrant (0,0) gives row 0, column 1, so the upper screen's
  // green top-right quadrant is expected at the top left.
  int row = qy, col = qx;
  switch (orientation & 3) {
    case 1:
      row = qx;
      col = 1 - qy;
      break;
    case 2:
      row = 1 - qy;
      col = qx;
      break;
    case 3:
      row = 1 - qx;
      col = 1 - qy;
      break;
    default: break;
  }
  return kPattern[screen][row][col];
}

bool near(const uint8_t* px, Rgb c) {
  // The tolerance holds for each channel separately and includes its limit: the grey 128 accepts
  // 104 to 152.
  return std::abs(px[0] - c.r) <= 24 && std::abs(px[1] - c.g) <= 24 && std::abs(px[2] - c.b) <= 24;
}

}  // namespace

bool shows_screen(const Picture& p, int screen, std::string* why) {
  for (int qy = 0; qy < 2; ++qy) {
    for (int qx = 0; qx < 2; ++qx) {
      // Samples the centre of each quadrant, far from the colour edges: a width of 400 gives x =
      // 100 and 300, a height of 240 gives y = 60 and 180.
      const uint32_t x = p.width * (1 + 2 * static_cast<uint32_t>(qx)) / 4;
      const uint32_t y = p.height * (1 + 2 * static_cast<uint32_t>(qy)) / 4;
      if (x >= p.width || y >= p.height) {
        *why = "picture too small";
        return false;
      }
      const Rgb want = kPattern[screen][qy][qx];
      const uint8_t* got = p.at(x, y);
      if (!near(got, want)) {
        char text[160];
        snprintf(text, sizeof text, "screen %d quadrant (%d,%d) at (%u,%u): got %d,%d,%d want %d,%d,%d",
                 screen, qx, qy, x, y, got[0], got[1], got[2], want.r, want.g, want.b);
        *why = text;
        return false;
      }
    }
  }
  return true;
}

bool shows_upright_screens(const Picture& p, bool with_lower, std::string* why) {
  // The fixed offsets below index the pixels directly, so any other size must be turned away
  // first.
  if (p.width != 400 || p.height != 480) {
    *why = "screenshot size " + std::to_string(p.width) + "x" + std::to_string(p.height);
    return false;
  }
  Picture upper, lower;
  upper.width = 400;
  upper.height = 240;
  // The upper screen fills the full width, so its 240 rows are one contiguous block of 288000
  // bytes.
  upper.rgb.assign(p.rgb.begin(), p.rgb.begin() + 400 * 240 * 3);
  lower.width = 320;
  lower.height = 240;
  // The lower screen is 320 wide and centred in 400, so each row starts at column 40 and has to be
  // copied on its own.
  for (uint32_t y = 240; y < 480; ++y) {
    lower.rgb.insert(lower.rgb.end(), p.at(40, y), p.at(40, y) + 320 * 3);
  }
  if (!shows_screen(upper, 0, why)) return false;
  if (with_lower && !shows_screen(lower, 1, why)) return false;
  // The first two points lie in the 40-pixel strips beside the lower screen. The third is the
  // middle of the lower screen and is tested only when that screen must be absent.
  const uint32_t black_at[][2] = {{20, 300}, {380, 420}, {200, 360}};
  for (size_t k = 0; k < (with_lower ? 2u : 3u); ++k) {
    const uint8_t* px = p.at(black_at[k][0], black_at[k][1]);
    if (px[0] + px[1] + px[2] > 24) {
      *why = "not black at (" + std::to_string(black_at[k][0]) + "," + std::to_string(black_at[k][1]) + ")";
      return false;
    }
  }
  return true;
}

int square_column(const Picture& upper) {
  // Rows 116-123 of the upright picture hold the square; row 119 crosses it.
  for (uint32_t x = 0; x + 8 <= upper.width; ++x) {
    bool black = true;
    for (uint32_t k = 0; k < 8 && black; ++k) {
      const uint8_t* px = upper.at(x + k, 119);
      black = px[0] + px[1] + px[2] < 24;
    }
    if (black) return static_cast<int>(x);
  }
  return -1;
}

std::string wait_line(qvtest::ChildProcess& child, const std::string& prefix,
                      std::chrono::milliseconds timeout, size_t from) {
  // Taken before the first wait, so finding the prefix and waiting for the rest of its line share
  // one time-out.
  const auto end = std::chrono::steady_clock::now() + timeout;
  if (!child.wait_for(prefix, timeout, from)) return "";
  const size_t at = child.output().find(prefix, from);
  for (;;) {
    // The prefix can arrive before its line is complete, so the output is fetched again after each
    // idle call until a line end follows. An unfinished line is never returned.
    const size_t eol = child.output().find('\n', at);
    if (eol != std::string::npos) {
      std::string line = child.output().substr(at, eol - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    idle(child, 20);
  }
}

bool shows_pattern(const Picture& p, int layout, int orientation, std::string* why) {
  if (p.width < 8 || p.height < 8) {
    *why = "snapshot size " + std::to_string(p.width) + "x" + std::to_string(p.height);
    return false;
  }
  // The rectangles the viewer's own layout computation gives the snapshot's
  // display size.
  g_display.resolution_report = 0;
  // The layout is computed in this process's global display state, which stays changed after the
  // call. Size, layout and orientation must all be set before compute_layout.
  g_display.screen_width = p.width;
  g_display.screen_height = p.height;
  set_screen_layout(layout);
  set_orientation(orientation);
  compute_layout();
  const FloatRect* rects[2] = {&g_display.upper_rect, &g_display.lower_rect};
  // Layout 0 is checked for the upper screen only.
  const int screens = layout == 0 ? 1 : 2;
  for (int s = 0; s < screens; ++s) {
    const float x = rects[s]->x, y = rects[s]->y, w = rects[s]->width, h = rects[s]->height;
    if (w < 8 || h < 8) {
      *why = "empty rectangle for screen " + std::to_string(s);
      return false;
    }
    // Layout rectangles measure y from the bottom. With a height of 480, y = 240 and h = 240, the
    // top row is 0.
    const float top = static_cast<float>(p.height) - (y + h);  // picture rows count from the top
    for (int qy = 0; qy < 2; ++qy) {
      for (int qx = 0; qx < 2; ++qx) {
        const auto px = static_cast<uint32_t>(x + w * (0.25f + 0.5f * static_cast<float>(qx)));
        const auto py = static_cast<uint32_t>(top + h * (0.25f + 0.5f * static_cast<float>(qy)));
        if (px >= p.width || py >= p.height) {
          *why = "rectangle outside the display";
          return false;
        }
        const Rgb want = expected_colour(s, orientation, qx, qy);
        const uint8_t* got = p.at(px, py);
        if (!near(got, want)) {
          char text[200];
          snprintf(
              text, sizeof text,
              "layout %d orientation %d screen %d quadrant (%d,%d) at (%u,%u): got %d,%d,%d want %d,%d,%d",
              layout, orientation, s, qx, qy, px, py, got[0], got[1], got[2], want.r, want.g, want.b);
          *why = text;
          return false;
        }
      }
    }
  }
  return true;
}

bool wait_for_pattern(DemoRun& run, int layout, int orientation, std::chrono::seconds timeout,
                      std::string* why) {
  if (!kLivePictureChecks) {
    // Without picture checks this gives the demo time to act on the last key and reports success,
    // leaving why untouched.
    idle(*run.child, 300);
    return true;
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  *why = "no snapshot";
  while (std::chrono::steady_clock::now() < end) {
    Picture p;
    // A snapshot that cannot be read leaves the previous reason in why, so the final message tells
    // the last mismatch seen, or "no snapshot" if none was ever decoded.
    if (read_png(run.snapshot(), &p) && shows_pattern(p, layout, orientation, why)) return true;
    idle(*run.child, 50);
  }
  *why += "\n--- program output ---\n" + run.child->output();
  // QV_E2E_KEEP=folder keeps the last snapshot of a failed wait there.
  if (const char* keep = std::getenv("QV_E2E_KEEP")) {
    std::ifstream in(run.snapshot(), std::ios::binary);
    std::ofstream out(
        std::string(keep) + "/failed-" + std::to_string(layout) + "-" + std::to_string(orientation) + ".png",
        std::ios::binary);
    out << in.rdbuf();
  }
  return false;
}

bool read_wav(const std::string& path, Wav* out) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) return false;
  // Assembles a little-endian number of up to four bytes, starting from the highest: 44 AC 00 00
  // in hexadecimal gives 44100.
  auto le = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(data[at + static_cast<size_t>(i)]);
    return v;
  };
  size_t pos = 12;
  bool have_format = false;
  while (pos + 8 <= data.size()) {
    const uint32_t size = le(pos + 4, 4);
    const size_t body = pos + 8;
    // A chunk may declare more bytes than the file holds, as in a recording that was cut short;
    // the samples that are present are still used.
    const size_t length = std::min<size_t>(size, data.size() - body);
    if (data.compare(pos, 4, "fmt ") == 0 && length >= 16) {
      // Accepts only uncompressed PCM (format 1) with 16 bits per sample, since the data is copied
      // straight into int16_t.
      if (le(body, 2) != 1 || le(body + 14, 2) != 16) return false;
      out->channels = le(body + 2, 2);
      out->rate = le(body + 4, 4);
      have_format = true;
    } else if (data.compare(pos, 4, "data") == 0 && have_format) {
      out->samples.resize(length / 2);
      std::memcpy(out->samples.data(), data.data() + body, out->samples.size() * 2);
      // Refusing zero channels here protects the division in tone_hz.
      return out->channels > 0;
    }
    // RIFF chunks are padded to an even length: a size of 5 moves on by 6 bytes after the header.
    pos = body + size + (size & 1);
  }
  return false;
}

// Needs a Wav that read_wav accepted and a channel below wav.channels.
double tone_hz(const Wav& wav, uint32_t channel) {
  const size_t frames = wav.samples.size() / wav.channels;
  size_t first = 0, last = 0, crossings = 0;
  for (size_t i = 1; i < frames; ++i) {
    const int16_t a = wav.samples[(i - 1) * wav.channels + channel];
    const int16_t b = wav.samples[i * wav.channels + channel];
    if (a < 0 && b >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // N rising crossings enclose N - 1 periods. Eleven crossings from frame 48 to frame 528 at 48000
  // Hz give 10 * 48000 / 480 = 1000 Hz. The check above also keeps the divisor from being zero.
  return static_cast<double>(crossings - 1) * wav.rate / static_cast<double>(last - first);
}

}  // namespace e2e
