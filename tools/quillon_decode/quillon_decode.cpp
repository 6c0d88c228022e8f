// quillon_decode: decodes a recording of the viewer (captures/*.qvr) or a
// raw dump of the board's stream (the bytes of endpoint 0x82) with the
// viewer's own decoder and extraction code, for users who keep such files
// and for bug reports. Every frame found becomes the PNG pictures the render
// loop would extract for it, and its sound samples are appended to a WAV
// file; --video writes the frames as a YUV4MPEG2 stream in the screenshot
// layout (both screens upright, 400 x 480, 4:4:4).
//
//   quillon_decode [--mode 1|3 --code 2|4|14] [--orientation 0..3]
//                  [--chunk BYTES] [--rate HZ] [--out DIR] [--video FILE.y4m] FILE
//
// A recording's header gives the mode, code and rate; options that
// contradict it are refused. A raw dump needs --mode and --code.
#include <errno.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/audio_extract.h"
#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "capture/extract.h"
#include "capture/recording.h"
#include "capture/upright_screens.h"
#include "core/display_settings.h"
#include "core/services.h"
#include "tools/quillon_decode/video_out.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

constexpr uint32_t kPictureBytes = 512 * 1024;
constexpr uint32_t kSoundCapacity = 8192;

struct Run {
  int mode = 0;
  int code = 0;
  int orientation = 0;
  uint32_t rate = 32500;
  std::string out;  // empty: no PNG pictures
  uint32_t frames = 0;
  std::vector<uint8_t> picture;
  std::vector<uint8_t> sound;
  FilePtr wav;
  uint32_t wav_bytes = 0;
  bool failed = false;
  // --video: the upright pictures of both screens as last extracted.
  std::unique_ptr<VideoOut> video;
  std::vector<uint8_t> upright_upper, upright_lower;
  int upright_texel = 2;
  bool have_upper = false, have_lower = false;
};

// One line: what was wrong, then the usage. Returns the exit status 2.
int usage_error(const char* what) {
  fprintf(stderr,
          "quillon_decode: %s (usage: quillon_decode [--mode 1|3 --code 2|4|14] [--orientation 0..3] "
          "[--chunk BYTES] [--rate HZ] [--out DIR] [--video FILE.y4m] FILE)\n",
          what);
  return 2;
}

// Whole decimal number within [low, high].
bool parse_number(const char* text, long low, long high, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

void put_le(uint8_t* at, uint32_t v, int bytes) {
  for (int b = 0; b < bytes; ++b) at[b] = static_cast<uint8_t>(v >> (8 * b));
}

// 16-bit stereo PCM header; the sizes are patched when the run ends.
void wav_header(uint8_t h[44], uint32_t rate, uint32_t data_bytes) {
  memcpy(h, "RIFF", 4);
  put_le(h + 4, 36 + data_bytes, 4);
  memcpy(h + 8, "WAVEfmt ", 8);
  put_le(h + 16, 16, 4);
  put_le(h + 20, 1, 2);  // PCM
  put_le(h + 22, 2, 2);  // channels
  put_le(h + 24, rate, 4);
  put_le(h + 28, rate * 4, 4);
  put_le(h + 32, 4, 2);
  put_le(h + 34, 16, 2);
  memcpy(h + 36, "data", 4);
  put_le(h + 40, data_bytes, 4);
}

// Writes the picture buffer as an 8-bit RGB PNG: `width` x `height` texels
// of a texture `stride` texels wide, row 0 at the top.
bool write_png(const std::string& path, const uint8_t* buffer, int width, int height, int stride, int texel) {
  FilePtr f(fopen(path.c_str(), "wbe"));
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  // libpng reports write errors by longjmp; nothing with a destructor is
  // created between here and the end of the writing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = buffer + static_cast<size_t>(y) * stride * texel;
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &row[static_cast<size_t>(x) * 3];
      if (texel == 4) {
        px[0] = src[4 * x];
        px[1] = src[4 * x + 1];
        px[2] = src[4 * x + 2];
      } else {
        const unsigned v = src[2 * x] | src[2 * x + 1] << 8;
        const unsigned r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
        px[0] = static_cast<uint8_t>(r << 3 | r >> 2);
        px[1] = static_cast<uint8_t>(g << 2 | g >> 4);
        px[2] = static_cast<uint8_t>(b << 3 | b >> 2);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return fflush(f.get()) == 0 && !ferror(f.get());
}

void extract_and_write(Run& run, Extraction which, uint32_t frame_start, bool upper) {
  const ExtractRoutine routine = extraction_routine(which);
  if (routine == nullptr) return;
  const int texel = run.mode == 3 ? 4 : 2;
  if (run.video) {
    // The video shows every screen upright, whatever --orientation says.
    std::vector<uint8_t>& upright = upper ? run.upright_upper : run.upright_lower;
    extract_with_orientation(routine, upright.data(), frame_start, 0);
    run.upright_texel = texel;
    (upper ? run.have_upper : run.have_lower) = true;
  }
  if (run.out.empty()) return;
  memset(run.picture.data(), 0, run.picture.size());
  routine(run.picture.data(), frame_start);
  const bool upright = run.orientation == 0 || run.orientation == 2;
  const int lines = upper ? 400 : 320;
  char name[32];
  snprintf(name, sizeof name, "/%06u-%s.png", run.frames, upper ? "upper" : "lower");
  const std::string path = run.out + name;
  if (!write_png(path, run.picture.data(), upright ? lines : 240, upright ? 240 : lines, upright ? 512 : 256,
                 texel)) {
    fprintf(stderr, "quillon_decode: cannot write %s\n", path.c_str());
    run.failed = true;
  }
}

// Called by the decoder for each frame found, as the render loop and the
// audio thread would wake for it.
void on_frame(void* context) {
  Run& run = *static_cast<Run*>(context);
  ++run.frames;
  const FrameHandover frame = current_frame();
  const int32_t type = frame.frame_type;
  const uint32_t start = frame.frame_start;
  printf("frame %u type %d\n", run.frames, type);
  // The routines the render loop would run for this frame.
  const FrameExtraction routines = frame_extraction(run.mode, type, run.code);
  extract_and_write(run, routines.upper, start, true);
  extract_and_write(run, routines.lower, start, false);
  // A video frame for every frame that brings a new upper picture.
  if (run.video && (type == 1 || type == 4) && run.have_upper) {
    UprightPicture upper{run.upright_upper.data(), run.upright_texel};
    UprightPicture lower;
    if (run.have_lower) lower = {run.upright_lower.data(), run.upright_texel};
    if (!run.video->write_frame(upper, lower)) run.failed = true;
  }
  const uint32_t bytes = extract_audio_samples(run.mode, run.sound.data(), kSoundCapacity);
  if (bytes && fwrite(run.sound.data(), 1, bytes, run.wav.get()) != bytes) run.failed = true;
  run.wav_bytes += bytes;
}

// An offline decode has no live stream to wait for.
void no_sleep(int64_t) {}

// The folder of a file path ("." for a bare name).
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Frames per second of the upper screen's pictures: the board sends about
// 60 frames a second, which carry both screens alternately with code 4.
int video_rate(int code) { return code == 4 ? 30 : 60; }

}  // namespace

int main(int argc, char** argv) {
  Run run;
  long chunk = 16384;
  const char* file = nullptr;
  std::string video_path;
  bool have_mode = false, have_code = false, have_rate = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    const char* value = a + 1 < argc ? argv[a + 1] : nullptr;
    long v = 0;
    if (arg == "--mode") {
      if (!parse_number(value, 1, 3, &v) || v == 2) return usage_error("--mode takes 1 or 3");
      run.mode = static_cast<int>(v);
      have_mode = true;
      ++a;
    } else if (arg == "--code") {
      if (!parse_number(value, 2, 14, &v) || (v != 2 && v != 4 && v != 14)) {
        return usage_error("--code takes 2, 4 or 14");
      }
      run.code = static_cast<int>(v);
      have_code = true;
      ++a;
    } else if (arg == "--orientation") {
      if (!parse_number(value, 0, 3, &v)) return usage_error("--orientation takes 0 to 3");
      run.orientation = static_cast<int>(v);
      ++a;
    } else if (arg == "--chunk") {
      if (!parse_number(value, 1, kRingBytes - 1, &chunk)) {
        return usage_error("--chunk takes 1 to 4194303 bytes");
      }
      ++a;
    } else if (arg == "--rate") {
      if (!parse_number(value, 1, 1000000, &v)) return usage_error("--rate takes 1 to 1000000 Hz");
      run.rate = static_cast<uint32_t>(v);
      have_rate = true;
      ++a;
    } else if (arg == "--out") {
      if (!value || !*value) return usage_error("--out takes a folder");
      run.out = value;
      ++a;
    } else if (arg == "--video") {
      if (!value || !*value) return usage_error("--video takes a file");
      video_path = value;
      ++a;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage_error(("unknown option " + arg).c_str());
    } else if (file) {
      return usage_error("only one input file");
    } else {
      file = argv[a];
    }
  }
  if (!file || (run.out.empty() && video_path.empty())) {
    return usage_error("FILE and --out or --video are required");
  }

  FilePtr in(fopen(file, "rbe"));
  if (!in) {
    fprintf(stderr, "quillon_decode: cannot read %s: %s\n", file, strerror(errno));
    return 2;
  }
  // A recording names its format; a raw dump needs the options.
  uint8_t head[kRecordingHeaderBytes];
  const size_t head_bytes = fread(head, 1, sizeof head, in.get());
  RecordingHeader header;
  switch (decode_recording_header(head, head_bytes, &header)) {
    case RecordingHeaderCheck::recording: {
      char why[160] = "";
      if (have_mode && run.mode != header.mode) {
        snprintf(why, sizeof why, "--mode %d contradicts the recording's mode %d", run.mode, header.mode);
      } else if (have_code && run.code != header.code) {
        snprintf(why, sizeof why, "--code %d contradicts the recording's code %d", run.code, header.code);
      } else if (have_rate && run.rate != header.sample_rate) {
        snprintf(why, sizeof why, "--rate %u contradicts the recording's rate %u", run.rate,
                 header.sample_rate);
      }
      if (why[0]) {
        fprintf(stderr, "quillon_decode: %s: %s\n", file, why);
        return 2;
      }
      run.mode = header.mode;
      run.code = header.code;
      run.rate = header.sample_rate;
      if (fseek(in.get(), static_cast<long>(header.header_bytes), SEEK_SET) != 0) {
        fprintf(stderr, "quillon_decode: cannot read %s: %s\n", file, strerror(errno));
        return 2;
      }
      break;
    }
    case RecordingHeaderCheck::unsupported:
      fprintf(stderr, "quillon_decode: %s: a recording of a newer version than this tool reads\n", file);
      return 2;
    case RecordingHeaderCheck::damaged:
      fprintf(stderr, "quillon_decode: %s: the recording's header is damaged\n", file);
      return 2;
    case RecordingHeaderCheck::not_one:
      if (!have_mode || !have_code)
        return usage_error("--mode and --code are required for a raw stream dump");
      rewind(in.get());
      break;
  }
  if (run.mode == 3 && run.code == 14) return usage_error("mode 3 has no code 14");

  const std::string wav_folder = run.out.empty() ? folder_of(video_path) : run.out;
  if (!run.out.empty() && mkdir(run.out.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "quillon_decode: cannot create %s: %s\n", run.out.c_str(), strerror(errno));
    return 1;
  }
  const std::string wav_path = wav_folder + "/audio.wav";
  run.wav.reset(fopen(wav_path.c_str(), "wbe"));
  uint8_t wav_head[44];
  wav_header(wav_head, run.rate, 0);
  if (!run.wav || fwrite(wav_head, 1, 44, run.wav.get()) != 44) {
    fprintf(stderr, "quillon_decode: cannot write %s\n", wav_path.c_str());
    return 1;
  }
  if (!video_path.empty()) {
    run.video = VideoOut::create(video_path, video_rate(run.code));
    if (!run.video) {
      fprintf(stderr, "quillon_decode: cannot write %s: %s\n", video_path.c_str(), strerror(errno));
      return 1;
    }
    run.upright_upper.assign(kPictureBytes, 0);
    run.upright_lower.assign(kPictureBytes, 0);
  }

  run.picture.resize(kPictureBytes);
  run.sound.resize(kSoundCapacity);
  extraction_orientation = run.orientation;
  decode_mode = run.mode;
  fpga_rate_code = static_cast<uint8_t>(run.code);
  g_services.sleep_ns = no_sleep;
  set_frame_observer(on_frame, &run);
  reset_audio_extraction();
  request_decoder_reset(static_cast<uint8_t>(run.code));
  set_stream_enabled(1);

  std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
  size_t got;
  while ((got = fread(buffer.data(), 1, buffer.size(), in.get())) > 0) {
    decode_stream(buffer.data(), static_cast<uint32_t>(got), nullptr, nullptr);
  }
  if (ferror(in.get())) {
    fprintf(stderr, "quillon_decode: cannot read %s: %s\n", file, strerror(errno));
    return 2;
  }
  set_frame_observer(nullptr, nullptr);

  wav_header(wav_head, run.rate, run.wav_bytes);
  if (fseek(run.wav.get(), 0, SEEK_SET) != 0 || fwrite(wav_head, 1, 44, run.wav.get()) != 44 ||
      fflush(run.wav.get()) != 0) {
    run.failed = true;
  }
  if (run.video && !run.video->finish()) run.failed = true;
  printf("frames: %u\n", run.frames);
  if (run.failed) {
    fprintf(stderr, "quillon_decode: could not write all output\n");
    return 1;
  }
  return 0;
}
