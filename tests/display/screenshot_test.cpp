// Screenshots as the render thread takes them: the next extracted pictures
// of both screens, upright in the screenshot layout whatever orientation
// the display uses, written by the writer thread while the render thread
// goes on; a request without any picture says so.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_state.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "display/layout.h"
#include "display/render_loop.h"
#include "display/screenshot.h"
#include "tests/capture/fake_capture_disk.h"
#include "tests/capture/picture_checks.h"
#include "tests/capture/stream_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::as_streamed;
using qvtest::fake_disk;
using qvtest::read_png;
using qvtest::screenshot_layout;

class ScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snprintf(start_dir, kStartDirSize, "%s", dir_.path().c_str());
    qvtest::install_fake_disk();
    testing::internal::CaptureStdout();
    ASSERT_EQ(screenshot_writer_start(), 1);
  }
  void TearDown() override {
    fake_disk().open_gate();
    screenshot_writer_stop(20000000000);
    if (!captured_) testing::internal::GetCapturedStdout();
    qvtest::restore_capture_disk();
    extraction_orientation = 0;
  }
  std::string stop_writer() {
    EXPECT_TRUE(screenshot_writer_stop(20000000000));
    captured_ = true;
    return testing::internal::GetCapturedStdout();
  }

  // Decodes the next frame of synth and, like the render loop, hands every
  // frame found to the screenshot after its plan.
  static void render_next(sim::StreamSynth& synth, int mode, int code) {
    std::vector<uint8_t> frame;
    synth.append_frame(frame);
    const size_t before = qvtest::found_frames().size();
    qvtest::feed(frame);
    for (size_t i = before; i < qvtest::found_frames().size(); ++i) {
      const qvtest::FoundFrame f = qvtest::found_frames()[i];
      screenshot_frame(plan_for(mode, f.type, code), f.start);
    }
  }

  qvtest::TempDir dir_;
  bool captured_ = false;
};

TEST_F(ScreenshotTest, BothScreensUprightWhateverTheOrientation) {
  const struct { int mode, code; } formats[] = {{1, 14}, {3, 4}, {1, 4}, {1, 2}};
  std::string lines;
  int shots = 0;
  for (const auto& fm : formats) {
    for (int orientation = 0; orientation < 4; ++orientation) {
      SCOPED_TRACE(testing::Message()
                   << "mode " << fm.mode << " code " << fm.code << " orientation " << orientation);
      sim::SynthConfig cfg;
      cfg.mode = fm.mode;
      cfg.code = fm.code;
      sim::StreamSynth synth(cfg);
      qvtest::start_decoder(fm.mode, fm.code);
      extraction_orientation = orientation;
      {
        std::lock_guard<std::mutex> hold(fake_disk().mutex);
        fake_disk().wall_ns += 1000000000;  // each shot a second later
      }
      screenshot_request();
      ++shots;
      // The writer closes the last file before it takes the next shot, so
      // frames go on until this one is written, as a live stream does.
      for (int k = 0; k < 20000 &&
                      !fake_disk().wait([&] { return fake_disk().closes >= shots; }, std::chrono::seconds(0));
           ++k) {
        render_next(synth, fm.mode, fm.code);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(fake_disk().closes, shots);

      char name[64];
      snprintf(name, sizeof name, "captures/shot-20240305-0607%02d.png", 8 + shots);
      lines += std::string("screenshot: ") + name + "\n";
      std::vector<uint8_t> rgb;
      uint32_t w = 0, h = 0;
      ASSERT_TRUE(read_png(dir_.file(name), &rgb, &w, &h)) << name;
      EXPECT_EQ(w, 400u);
      EXPECT_EQ(h, 480u);
      const std::vector<uint8_t> upper = as_streamed(fm.mode, synth.upper());
      const std::vector<uint8_t> lower = as_streamed(fm.mode, synth.lower());
      // Code 2 carries no lower screen: black below.
      EXPECT_TRUE(rgb == screenshot_layout(upper, fm.code == 2 ? std::vector<uint8_t>{} : lower));
    }
  }
  EXPECT_EQ(stop_writer(), lines);
}

// The writer holds its file at a slow disk: the render thread hands over and
// goes on without waiting; a second request waits for the writer and takes
// the frames after it.
TEST_F(ScreenshotTest, TheRenderThreadNeverWaitsForTheWriter) {
  {
    std::lock_guard<std::mutex> hold(fake_disk().mutex);
    fake_disk().gate_open = false;
  }
  sim::StreamSynth synth(sim::SynthConfig{});
  qvtest::start_decoder(1, 14);
  screenshot_request();
  render_next(synth, 1, 14);
  render_next(synth, 1, 14);
  ASSERT_TRUE(fake_disk().wait([] { return fake_disk().writes_held == 1; }));
  screenshot_request();
  for (int k = 0; k < 5; ++k) render_next(synth, 1, 14);  // would hang if a pass waited
  fake_disk().open_gate();
  ASSERT_TRUE(fake_disk().wait([] { return fake_disk().closes >= 1; }));
  // The frames that come once the writer is free again take the second.
  for (int k = 0;
       k < 20000 && !fake_disk().wait([] { return fake_disk().closes >= 2; }, std::chrono::seconds(0)); ++k) {
    render_next(synth, 1, 14);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fake_disk().closes, 2);
  EXPECT_EQ(
      stop_writer(),
      "screenshot: captures/shot-20240305-060708.png\nscreenshot: captures/shot-20240305-060708-2.png\n");
}

// A gap of a few passes in the stream does not cost the screenshot; about a
// second of passes without any frame answers the request with one line.
TEST_F(ScreenshotTest, ARequestWithoutAPictureSaysSoOnlyAfterAboutASecond) {
  sim::SynthConfig cfg;
  cfg.mode = 1;
  cfg.code = 14;
  sim::StreamSynth synth(cfg);
  qvtest::start_decoder(1, 14);
  screenshot_request();
  for (int k = 0; k < 5; ++k) screenshot_no_frame();  // a short gap
  for (int k = 0; k < 6; ++k) render_next(synth, 1, 14);
  ASSERT_TRUE(fake_disk().wait([] { return fake_disk().closes >= 1; }));

  screenshot_request();
  for (int k = 0; k < 7; ++k) screenshot_no_frame();
  EXPECT_EQ(fake_disk().closes, 1);
  screenshot_no_frame();  // the eighth pass, about a second
  screenshot_no_frame();
  EXPECT_EQ(stop_writer(), "screenshot: captures/shot-20240305-060708.png\nscreenshot: no picture to take\n");
  testing::internal::CaptureStdout();
  screenshot_request();  // no writer any more
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "screenshot: not available in this run\n");
}

}  // namespace
