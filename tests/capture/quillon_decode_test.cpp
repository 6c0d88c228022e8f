// The offline decoder on synthesized dumps and recordings: pictures, sound
// and the frame lines come out as synthesized, a recording's header gives
// the format, the video holds one frame per new upper picture in the
// screenshot layout; bad arguments, contradicting options and unreadable
// files end with one line and status 2.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <libyuv/convert_argb.h>

#include "capture/recording.h"
#include "picture_checks.h"
#include "stream_helpers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace qvtest;

namespace {

std::string decoder_program() { return build_dir() + "/quillon_decode"; }

// A recording of the stream as the viewer writes it.
std::string recording_of(const std::vector<uint8_t>& stream, int mode, int code, uint32_t rate) {
  RecordingHeader h;
  h.mode = mode;
  h.code = code;
  h.sample_rate = rate;
  h.start_s = 1709618828;
  uint8_t header[kRecordingHeaderBytes];
  encode_recording_header(h, header);
  return std::string(header, header + sizeof header) + std::string(stream.begin(), stream.end());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A synthesized stream of (mode, code) and the types of the frames the
// decoder finds in it: those followed by the bytes it checks before it
// reports a frame.
struct Synthesized {
  Synthesized(int mode, int code, int frames) : synth(config(mode, code)) {
    std::vector<size_t> starts;
    std::vector<int> types;
    bytes = synth_frames(synth, frames, &starts, &types);
    const uint32_t depth = stream_format(mode, static_cast<uint8_t>(code))->validation_depth;
    for (int k = 0; k < frames; ++k) {
      if (starts[k] + depth <= bytes.size()) found_types.push_back(types[k]);
    }
  }
  static sim::SynthConfig config(int mode, int code) {
    sim::SynthConfig cfg;
    cfg.mode = mode;
    cfg.code = code;
    return cfg;
  }
  sim::StreamSynth synth;
  std::vector<uint8_t> bytes;
  std::vector<int> found_types;
};

TEST(QuillonDecode, ReproducesSynthesizedPicturesAndSound) {
  const struct { int mode, code; } formats[] = {{1, 14}, {3, 4}, {1, 4}};
  for (const auto& fm : formats) {
    SCOPED_TRACE(testing::Message() << "mode " << fm.mode << " code " << fm.code);
    Synthesized stream(fm.mode, fm.code, 5);
    const std::vector<uint8_t>& s = stream.bytes;
    const std::vector<int>& found_types = stream.found_types;

    TempDir dir;
    dir.write("dump.bin", std::string(s.begin(), s.end()));
    ChildProcess child({decoder_program(), "--mode", std::to_string(fm.mode), "--code",
                        std::to_string(fm.code), "--chunk", "5000", "--rate", "32500", "--out",
                        dir.file("out"), dir.file("dump.bin")});
    ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << child.output();
    std::string lines;
    for (size_t k = 0; k < found_types.size(); ++k) {
      lines += "frame " + std::to_string(k + 1) + " type " + std::to_string(found_types[k]) + "\r\n";
    }
    lines += "frames: " + std::to_string(found_types.size()) + "\r\n";
    EXPECT_EQ(child.output(), lines);

    const std::vector<uint8_t> upper = as_streamed(fm.mode, stream.synth.upper());
    const std::vector<uint8_t> lower = as_streamed(fm.mode, stream.synth.lower());
    for (size_t k = 0; k < found_types.size(); ++k) {
      char name[48];
      for (const bool is_upper : {true, false}) {
        const bool expected = found_types[k] == 4 || (found_types[k] == 1) == is_upper;
        snprintf(name, sizeof name, "out/%06zu-%s.png", k + 1, is_upper ? "upper" : "lower");
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> rgb;
        const bool present = read_png(dir.file(name), &rgb, &w, &h);
        ASSERT_EQ(present, expected) << name;
        if (!present) continue;
        EXPECT_EQ(w, is_upper ? 400u : 320u);
        EXPECT_EQ(h, 240u);
        EXPECT_TRUE(rgb == (is_upper ? upper : lower)) << name;
      }
    }

    const std::string wav = read_file(dir.file("out/audio.wav"));
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
    uint32_t rate, data_bytes;
    memcpy(&rate, wav.data() + 24, 4);
    memcpy(&data_bytes, wav.data() + 40, 4);
    EXPECT_EQ(rate, 32500u);
    ASSERT_EQ(data_bytes, wav.size() - 44);
    // Sound of every found frame, in order: 800 groups of 400 records per
    // frame at 48000 groups/s give about 541 samples each.
    ASSERT_GE(data_bytes / 4, found_types.size() * 540);
    for (uint32_t k = 0; k < data_bytes / 4; ++k) {
      int16_t want[2], got[2];
      sim::sample_value(k, &want[0], &want[1]);
      memcpy(got, wav.data() + 44 + 4 * k, 4);
      ASSERT_TRUE(got[0] == want[0] && got[1] == want[1]) << "sample " << k;
    }
  }
}

// A recording needs no options: its header gives mode, code and rate. The
// same options given again are accepted; contradicting ones, or a header
// this tool cannot take, end with one line and status 2.
TEST(QuillonDecode, TakesTheFormatFromARecordingHeader) {
  TempDir dir;
  const std::string rec = recording_of(Synthesized(3, 4, 4).bytes, 3, 4, 32768);
  dir.write("rec.qvr", rec);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--mode", "3", "--code", "4", "--rate", "32768"}}) {
    std::vector<std::string> argv{decoder_program(), "--out", dir.file("out")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir.file("rec.qvr"));
    ChildProcess child(argv);
    ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << child.output();
    EXPECT_EQ(child.output(), "frame 1 type 1\r\nframe 2 type 2\r\nframe 3 type 1\r\nframes: 3\r\n");
    const std::string wav = read_file(dir.file("out/audio.wav"));
    uint32_t rate = 0;
    ASSERT_GT(wav.size(), 44u);
    memcpy(&rate, wav.data() + 24, 4);
    EXPECT_EQ(rate, 32768u);
  }

  std::string newer = rec;
  newer[8] = 2;
  dir.write("newer.qvr", newer);
  std::string damaged = rec;
  damaged[12] = 2;
  dir.write("damaged.qvr", damaged);
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"--mode", "1", dir.file("rec.qvr")}, "--mode 1 contradicts the recording's mode 3"},
      {{"--code", "2", dir.file("rec.qvr")}, "--code 2 contradicts the recording's code 4"},
      {{"--rate", "32500", dir.file("rec.qvr")}, "--rate 32500 contradicts the recording's rate 32768"},
      {{dir.file("newer.qvr")}, "a recording of a newer version than this tool reads"},
      {{dir.file("damaged.qvr")}, "the recording's header is damaged"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> argv{decoder_program(), "--out", dir.file("refused")};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    ChildProcess child(argv);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 2) << r.says;
    const std::string& text = child.output();
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_NE(text.find(r.says), std::string::npos) << text;
  }
}

struct Y4m {
  std::string header;
  std::vector<std::string> frames;  // Y, U, V planes of each
};

bool parse_y4m(const std::string& bytes, size_t frame_bytes, Y4m* out) {
  const size_t eol = bytes.find('\n');
  if (eol == std::string::npos) return false;
  out->header = bytes.substr(0, eol);
  size_t at = eol + 1;
  while (at < bytes.size()) {
    if (bytes.compare(at, 6, "FRAME\n") != 0 || at + 6 + frame_bytes > bytes.size()) return false;
    out->frames.push_back(bytes.substr(at + 6, frame_bytes));
    at += 6 + frame_bytes;
  }
  return true;
}

// --video: one 4:4:4 frame per frame with a new upper picture, at the
// stream's frame rate for its code; libyuv's conversion back gives the
// pictures' colours within the rounding of the studio-range conversion.
TEST(QuillonDecode, WritesAVideoInTheScreenshotLayout) {
  const struct {
    int mode, code;
    const char* rate;
  } formats[] = {{1, 14, "F60:1"}, {3, 4, "F30:1"}, {1, 2, "F60:1"}};
  for (const auto& fm : formats) {
    SCOPED_TRACE(testing::Message() << "mode " << fm.mode << " code " << fm.code);
    Synthesized stream(fm.mode, fm.code, 7);
    TempDir dir;
    dir.write("rec.qvr", recording_of(stream.bytes, fm.mode, fm.code, 32500));
    // Orientation and the PNG pictures do not change the video.
    ChildProcess child(
        {decoder_program(), "--orientation", "1", "--video", dir.file("clip.y4m"), dir.file("rec.qvr")});
    ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << child.output();
    EXPECT_GT(read_file(dir.file("audio.wav")).size(), 44u) << "no sound beside the video";

    Y4m video;
    ASSERT_TRUE(parse_y4m(read_file(dir.file("clip.y4m")), 400 * 480 * 3, &video));
    EXPECT_EQ(video.header,
              std::string("YUV4MPEG2 W400 H480 ") + fm.rate + " Ip A1:1 C444 XCOLORRANGE=LIMITED");
    // The frames the decoder finds, and the pictures each video frame shows.
    const std::vector<uint8_t> upper = as_streamed(fm.mode, stream.synth.upper());
    const std::vector<uint8_t> lower = as_streamed(fm.mode, stream.synth.lower());
    std::vector<std::vector<uint8_t>> expected;
    bool lower_seen = false;
    for (const int type : stream.found_types) {
      if (type == 2 || type == 4) lower_seen = true;
      if (type == 1 || type == 4) {
        expected.push_back(screenshot_layout(upper, lower_seen ? lower : std::vector<uint8_t>{}));
      }
    }
    ASSERT_EQ(video.frames.size(), expected.size());
    std::vector<uint8_t> argb(400 * 480 * 4);
    for (size_t f = 0; f < expected.size(); ++f) {
      const auto* y = reinterpret_cast<const uint8_t*>(video.frames[f].data());
      libyuv::I444ToARGB(y, 400, y + 400 * 480, 400, y + 2 * 400 * 480, 400, argb.data(), 1600, 400, 480);
      int worst = 0;
      size_t worst_at = 0;
      for (size_t p = 0; p < 400 * 480; ++p) {
        // libyuv's ARGB is B, G, R, A in memory.
        for (int c = 0; c < 3; ++c) {
          const int d = std::abs(argb[4 * p + 2 - c] - expected[f][3 * p + c]);
          if (d > worst) {
            worst = d;
            worst_at = p;
          }
        }
      }
      EXPECT_LE(worst, 8) << "frame " << f << " of " << expected.size() << " at x " << worst_at % 400 << " y "
                          << worst_at / 400;
    }
  }
}

TEST(QuillonDecode, RefusesBadArgumentsAndUnreadableFiles) {
  TempDir dir;
  dir.write("dump.bin", std::string(100, '\0'));
  const std::string out = dir.file("out");
  const std::string dump = dir.file("dump.bin");
  const std::vector<std::vector<std::string>> cases = {
      {"--mode", "2", "--code", "14", "--out", out, dump},
      {"--mode", "3", "--code", "14", "--out", out, dump},
      {"--mode", "1", "--code", "5", "--out", out, dump},
      {"--mode", "1", "--code", "4", "--orientation", "4", "--out", out, dump},
      {"--mode", "1", "--code", "4", "--chunk", "0", "--out", out, dump},
      {"--mode", "1", "--code", "4", "--rate", "x", "--out", out, dump},
      {"--mode", "1", "--code", "4", dump},
      {"--mode", "1", "--code", "4", "--out", out, dir.file("missing.bin")},
      {"--out", out, dump},  // a raw dump does not say its format
      {"--mode", "1", "--code", "4", "--video", "", dump},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{decoder_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 2) << joined;
    const std::string& text = child.output();
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_EQ(text.rfind("quillon_decode: ", 0), 0u) << text;
  }
}

}  // namespace
