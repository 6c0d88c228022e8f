// The offline decoder on synthesized dumps: pictures, sound and the frame
// lines come out as synthesized; bad arguments and unreadable files end
// with one line and status 2.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "stream_helpers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace qvtest;

namespace {

std::string decoder_program() { return build_dir() + "/quillon_decode"; }

bool read_png(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(image));
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr) != 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What an RGB888 picture looks like after the 16-bit stream and the
// tool's bit-replicating expansion.
std::vector<uint8_t> through_rgb565(const std::vector<uint8_t>& p) {
  std::vector<uint8_t> out(p.size());
  for (size_t k = 0; k < p.size(); k += 3) {
    const unsigned r = p[k] >> 3, g = p[k + 1] >> 2, b = p[k + 2] >> 3;
    out[k] = static_cast<uint8_t>(r << 3 | r >> 2);
    out[k + 1] = static_cast<uint8_t>(g << 2 | g >> 4);
    out[k + 2] = static_cast<uint8_t>(b << 3 | b >> 2);
  }
  return out;
}

TEST(QuillonDecode, ReproducesSynthesizedPicturesAndSound) {
  const struct {
    int mode, code;
  } formats[] = {{1, 14}, {3, 4}, {1, 4}};
  for (const auto& fm : formats) {
    SCOPED_TRACE(testing::Message() << "mode " << fm.mode << " code " << fm.code);
    sim::SynthConfig cfg;
    cfg.mode = fm.mode;
    cfg.code = fm.code;
    sim::StreamSynth synth(cfg);
    std::vector<size_t> starts;
    std::vector<int> types;
    std::vector<uint8_t> s;
    for (int k = 0; k < 5; ++k) {
      starts.push_back(s.size());
      types.push_back(synth.append_frame(s));
    }
    const uint32_t depth = stream_format(fm.mode, static_cast<uint8_t>(fm.code))->validation_depth;
    std::vector<int> found_types;
    for (int k = 0; k < 5; ++k) {
      if (starts[k] + depth <= s.size()) found_types.push_back(types[k]);
    }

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

    const std::vector<uint8_t> upper = fm.mode == 1 ? through_rgb565(synth.upper()) : synth.upper();
    const std::vector<uint8_t> lower = fm.mode == 1 ? through_rgb565(synth.lower()) : synth.lower();
    for (size_t k = 0; k < found_types.size(); ++k) {
      char name[48];
      for (const bool is_upper : {true, false}) {
        const bool expected = found_types[k] == 4 || (found_types[k] == 1) == is_upper;
        snprintf(name, sizeof name, "out/%06zu-%s.png", k + 1, is_upper ? "upper" : "lower");
        int w = 0, h = 0;
        std::vector<uint8_t> rgb;
        const bool present = read_png(dir.file(name), &w, &h, &rgb);
        ASSERT_EQ(present, expected) << name;
        if (!present) continue;
        EXPECT_EQ(w, is_upper ? 400 : 320);
        EXPECT_EQ(h, 240);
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
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{decoder_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 2) << args[1] << " " << args[3];
    const std::string& text = child.output();
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_EQ(text.rfind("quillon_decode: ", 0), 0u) << text;
  }
}

}  // namespace
