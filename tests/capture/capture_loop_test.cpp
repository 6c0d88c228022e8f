// The capture loop against the simulated board: boot, FPGA set-up, mode
// register, streaming in every mode and layout code the rule can choose, the
// run-time code change, the pictures and the failures with their clean-up.
// The loop runs on a thread of its own, as main starts it; tests end it by
// clearing capture_running, or by the stop and close main issues when it
// hangs in a reap.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "capture/audio_extract.h"
#include "capture/capture_loop.h"
#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "capture/extract.h"
#include "capture/mode_word.h"
#include "capture/recording.h"
#include "capture_loop_start.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "fake_capture_disk.h"
#include "include/capusb.h"
#include "sim/simulated_board.h"
#include "sim/stream_synth.h"
#include "stream_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What the decoder reported, recorded on the capture loop's thread.
struct FrameLog {
  std::mutex mutex;
  std::vector<int32_t> types;
  std::vector<uint32_t> starts;
  // Pictures of the first frames of each kind, extracted on the spot (the
  // ring does not move under an observer).
  std::vector<uint8_t> upper, lower;
  bool want_pictures = false;
  int pictures_taken = 0;
  // Sound of every frame, extracted as the audio thread would (there is none
  // in these tests, so the capture loop's thread may do it).
  bool want_sound = false;
  std::vector<int16_t> sound;             // left, right, left, right, ...
  std::vector<uint32_t> sound_per_frame;  // sample frames per frame
};

void observe_frame(void* context) {
  auto* log = static_cast<FrameLog*>(context);
  const FrameHandover frame = current_frame();
  const int32_t type = frame.frame_type;
  const uint32_t start = frame.frame_start;
  std::lock_guard<std::mutex> hold(log->mutex);
  log->types.push_back(type);
  log->starts.push_back(start);
  if (log->want_sound && log->sound_per_frame.size() < 40) {
    uint8_t buf[8192];
    const uint32_t n = extract_audio_samples(decode_mode.load(), buf, sizeof buf);
    log->sound_per_frame.push_back(n / 4);
    for (uint32_t i = 0; i + 1 < n; i += 2)
      log->sound.push_back(static_cast<int16_t>(buf[i] | (buf[i + 1] << 8)));
  }
  // A few frames in, the decoder is past its first frame of each kind.
  if (!log->want_pictures || log->types.size() < 4 || log->pictures_taken >= 2) return;
  const int32_t mode = decode_mode.load();
  std::vector<uint8_t>* dst = nullptr;
  if (type == 1 && log->upper.empty()) dst = &log->upper;
  if (type == 2 && log->lower.empty()) dst = &log->lower;
  if (type == 4 && log->upper.empty()) {
    log->upper.assign(512 * 240 * 2, 0);
    log->lower.assign(512 * 240 * 2, 0);
    extract_combined_upper(log->upper.data(), start);
    extract_combined_lower(log->lower.data(), start);
    log->pictures_taken = 2;
    return;
  }
  if (!dst) return;
  dst->assign(512 * 240 * 4, 0);
  if (mode == 3) {
    type == 1 ? extract_upper_rgb888(dst->data(), start) : extract_lower_rgb888(dst->data(), start);
  } else {
    type == 1 ? extract_upper_rgb565(dst->data(), start) : extract_lower_rgb565(dst->data(), start);
  }
  ++log->pictures_taken;
}

class CaptureLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::set_capture_loop_start_state();
    extraction_orientation = 0;
    set_frame_observer(observe_frame, &log_);
  }

  void TearDown() override {
    if (loop_.joinable()) {
      g_app.capture_running = 0;
      CAPUSB_fifo_stop();
      CAPUSB_close();
      loop_.join();
    }
    CAPUSB_close();
    board_.reset();
    set_frame_observer(nullptr, nullptr);
    g_services.sleep_ns = real_sleep_ns;
  }

  sim::SimulatedBoard& board(bool start_running = false) {
    sim::SimulatedBoardOptions o;
    o.start_running = start_running;
    o.frames_per_second = 0;  // as fast as the loop reaps
    board_ = std::make_unique<sim::SimulatedBoard>(o);
    return *board_;
  }

  void start() {
    if (!getenv("QV_SHOW_OUTPUT")) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      capturing_ = true;
    }
    loop_ = std::thread([this] { result_ = capture_loop(); });
  }

  // Joins the loop (which must end by itself or through stop()) and
  // collects its console output.
  void finish() {
    loop_.join();
    fflush(stdout);
    fflush(stderr);
    if (capturing_) {
      out_ = testing::internal::GetCapturedStdout();
      err_ = testing::internal::GetCapturedStderr();
      capturing_ = false;
    }
  }

  void stop() {
    g_app.capture_running = 0;
    finish();
  }

  size_t frames() {
    std::lock_guard<std::mutex> hold(log_.mutex);
    return log_.types.size();
  }

  // Waits (bounded) until `pred` holds; the bound only keeps a broken run
  // from hanging the test program.
  template <typename Pred>
  bool wait_for(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  bool wait_frames(size_t n) {
    if (wait_for([&] { return frames() >= n; })) return true;
    if (board_) {
      const sim::StreamSource::Stats st = board_->stream().stats();
      const sim::FpgaView v = board_->firmware().fpga_view();
      ADD_FAILURE() << "frames " << frames() << " of " << n << "; stream: transfers " << st.transfers
                    << " bytes " << st.bytes << " frames " << st.frames << " mode " << st.mode << " code "
                    << st.code << "; fpga: configured " << v.configured << " design " << v.design_mode
                    << " word " << std::hex << v.mode_word << std::dec << " fifo " << v.fifo_running
                    << "; reaps " << board_->counters().reaps;
    }
    return false;
  }

  std::set<int32_t> types_since(size_t first) {
    std::lock_guard<std::mutex> hold(log_.mutex);
    return std::set<int32_t>(log_.types.begin() + static_cast<std::ptrdiff_t>(first), log_.types.end());
  }

  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  void expect_cleaned_up() {
    EXPECT_EQ(result_, 1);
    EXPECT_EQ(g_app.render_running.load(), 0);
    EXPECT_EQ(g_app.audio_running.load(), 0);
    EXPECT_EQ(g_app.input_running.load(), 0);
    EXPECT_EQ(CAPUSB_get_current_device(), 0);
  }

  FrameLog log_;
  std::unique_ptr<sim::SimulatedBoard> board_;
  std::thread loop_;
  std::atomic<int> result_{-1};
  bool capturing_ = false;
  std::string out_, err_;
};

struct ModeCase {
  int32_t colour;  // requested colour mode
  int32_t layout;
  int32_t high_frame_rate;
  int32_t mode;  // capture mode used
  uint8_t code;
  int32_t limit;
  std::set<int32_t> types;
};

TEST_F(CaptureLoopTest, StreamsInEveryModeAndCodeTheRuleChooses) {
  const ModeCase cases[] = {
      {1, 0, 1, 1, 2, 0, {1}},    {1, 1, 0, 1, 4, 1, {1, 2}},
      {1, 2, 1, 1, 14, 0, {4}},   {3, 0, 0, 3, 2, 1, {1}},
      {3, 3, 1, 3, 4, 1, {1, 2}}, {2, 1, 1, 1, 14, 0, {4}},  // any colour mode but 3 captures in mode 1
  };
  bool first = true;
  for (const ModeCase& c : cases) {
    SCOPED_TRACE("colour " + std::to_string(c.colour) + " layout " + std::to_string(c.layout) + " hfr " +
                 std::to_string(c.high_frame_rate));
    SetUp();
    colour_mode = c.colour;
    g_display_settings.screen_layout = c.layout;
    g_app.high_frame_rate = c.high_frame_rate;
    // The first run boots the bare FX2; the others find it running.
    sim::SimulatedBoard& b = board(!first);
    first = false;
    {
      std::lock_guard<std::mutex> hold(log_.mutex);
      log_.types.clear();
      log_.starts.clear();
    }
    start();
    ASSERT_TRUE(wait_frames(12));
    EXPECT_EQ(types_since(2), c.types);
    EXPECT_EQ(decode_mode.load(), c.mode);
    EXPECT_EQ(fpga_rate_code.load(), c.code);
    EXPECT_EQ(g_app.limit_30fps.load(), c.limit);
    EXPECT_EQ(g_app.capture_running.load(), 1);
    const sim::FpgaView view = b.firmware().fpga_view();
    EXPECT_EQ(view.design_mode, c.mode);
    uint8_t record[128];
    b.firmware().device_record(record);
    uint8_t table[72];
    unpack_mode_table(record, table);
    EXPECT_EQ(view.mode_word, build_mode_word(c.mode, table, c.code));
    EXPECT_TRUE(view.fifo_running);
    stop();
    expect_cleaned_up();
    EXPECT_FALSE(b.firmware().fpga_view().fifo_running);
    EXPECT_EQ(g_app.capture_running.load(), 0);
    EXPECT_EQ(out_.find("device not found."), std::string::npos);
    EXPECT_EQ(err_.find("ERR"), std::string::npos) << err_;
    board_.reset();
  }
}

TEST_F(CaptureLoopTest, RunTimeRateChangeResetsTheDecoderAndSwitchesLayout) {
  sim::SimulatedBoard& b = board(true);
  g_display_settings.screen_layout = 1;
  g_app.high_frame_rate = 1;
  start();
  ASSERT_TRUE(wait_frames(6));
  EXPECT_EQ(types_since(2), std::set<int32_t>{4});

  // The menu's path: layout 0 gives code 2.
  int32_t limit = 0;
  g_display_settings.screen_layout = 0;
  uint8_t code = rate_code_for(get_screen_layout(), g_app.high_frame_rate.load(), decode_mode.load(), &limit);
  ASSERT_EQ(code, 2);
  size_t mark = frames();
  change_rate_code(code);
  EXPECT_EQ(fpga_rate_code.load(), 2);
  EXPECT_EQ((b.firmware().fpga_view().mode_word >> 26) & 0xF, 2u);
  ASSERT_TRUE(wait_frames(mark + 12));
  // Frames of the old layout may finish before the reset takes hold; after
  // it only upper-screen frames of the new one arrive.
  EXPECT_EQ(types_since(mark + 6), std::set<int32_t>{1});

  // And back to both screens in every frame.
  g_display_settings.screen_layout = 1;
  code = rate_code_for(get_screen_layout(), 1, decode_mode.load(), &limit);
  mark = frames();
  change_rate_code(code);
  ASSERT_TRUE(wait_frames(mark + 12));
  EXPECT_EQ(types_since(mark + 6), std::set<int32_t>{4});
  EXPECT_GE(b.stream().stats().format_changes, 2u);

  // The same code again changes nothing.
  const uint32_t word = b.firmware().fpga_view().mode_word;
  change_rate_code(14);
  EXPECT_EQ(b.firmware().fpga_view().mode_word, word);
  stop();
  expect_cleaned_up();
}

TEST_F(CaptureLoopTest, RateChangeBeforeStreamingLeavesTheBoardAlone) {
  // No stream yet: the code is stored and nothing is sent (there is no
  // device to send it to); the loop's own rule decides at start.
  fpga_rate_code = 14;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  change_rate_code(4);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fpga_rate_code.load(), 4);
  EXPECT_EQ(out + err, "");
  fpga_rate_code = 14;
}

// RGB565 as the board sends it, for the 16-bit pictures.
uint16_t texel16(const std::vector<uint8_t>& p, int x, int y) {
  const uint8_t* t = &p[(static_cast<size_t>(y) * 512 + x) * 2];
  return static_cast<uint16_t>(t[0] | (t[1] << 8));
}
const uint8_t* texel32(const std::vector<uint8_t>& p, int x, int y) {
  return &p[(static_cast<size_t>(y) * 512 + x) * 4];
}

// Checks one extracted screen (orientation 0: texel (x, y) is the upright
// picture's pixel) against the test picture: exact quadrant colours and a
// single 8x8 black square in rows 116..123.
void check_picture(const std::vector<uint8_t>& p, int width, bool rgb888) {
  ASSERT_FALSE(p.empty());
  const uint8_t* q = sim::quadrant_colours(width);
  int black = 0, first_black_x = -1;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < width; ++x) {
      const int quadrant = (y < 120 ? 0 : 2) + (x < width / 2 ? 0 : 1);
      const uint8_t* c = q + 3 * quadrant;
      bool is_black;
      if (rgb888) {
        const uint8_t* t = texel32(p, x, y);
        is_black = t[0] == 0 && t[1] == 0 && t[2] == 0;
        if (!is_black) {
          ASSERT_TRUE(t[0] == c[0] && t[1] == c[1] && t[2] == c[2] && t[3] == 0xFF)
              << "width " << width << " at " << x << "," << y;
        }
      } else {
        const uint16_t t = texel16(p, x, y);
        is_black = t == 0;
        if (!is_black) {
          ASSERT_EQ(t, sim::rgb565(c[0], c[1], c[2])) << "width " << width << " at " << x << "," << y;
        }
      }
      if (is_black) {
        ++black;
        if (first_black_x < 0) first_black_x = x;
        ASSERT_TRUE(y >= 116 && y <= 123) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(black, 64) << "width " << width;
  EXPECT_GE(first_black_x, 0);
}

struct PictureCase {
  int32_t colour, layout, high_frame_rate;
  bool lower;
};

TEST_F(CaptureLoopTest, DecodedPicturesMatchTheTestPattern) {
  const PictureCase cases[] = {
      {3, 1, 1, true},   // 24-bit, alternate frames: both screens
      {1, 1, 0, true},   // 16-bit, alternate frames
      {1, 1, 1, true},   // 16-bit, both screens in every frame
      {3, 0, 1, false},  // 24-bit, upper only
  };
  for (const PictureCase& c : cases) {
    SCOPED_TRACE("colour " + std::to_string(c.colour) + " layout " + std::to_string(c.layout) + " hfr " +
                 std::to_string(c.high_frame_rate));
    SetUp();
    {
      std::lock_guard<std::mutex> hold(log_.mutex);
      log_.types.clear();
      log_.starts.clear();
      log_.upper.clear();
      log_.lower.clear();
      log_.pictures_taken = 0;
      log_.want_pictures = true;
    }
    colour_mode = c.colour;
    g_display_settings.screen_layout = c.layout;
    g_app.high_frame_rate = c.high_frame_rate;
    board(true);
    start();
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard<std::mutex> hold(log_.mutex);
      return !log_.upper.empty() && (!c.lower || !log_.lower.empty());
    }));
    stop();
    std::lock_guard<std::mutex> hold(log_.mutex);
    check_picture(log_.upper, 400, c.colour == 3);
    if (c.lower) check_picture(log_.lower, 320, c.colour == 3);
    board_.reset();
  }
}

TEST_F(CaptureLoopTest, SoundFollowsTheBoardSampleClock) {
  {
    std::lock_guard<std::mutex> hold(log_.mutex);
    log_.want_sound = true;
  }
  reset_audio_extraction();
  board(true);
  start();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> hold(log_.mutex);
    return log_.sound_per_frame.size() >= 40;
  }));
  stop();
  std::lock_guard<std::mutex> hold(log_.mutex);
  // 32500 samples per second at 60 frames per second: 541 or 542 a frame
  // (the first frame after the reset starts the count).
  for (size_t f = 1; f < log_.sound_per_frame.size(); ++f) {
    EXPECT_GE(log_.sound_per_frame[f], 541u) << f;
    EXPECT_LE(log_.sound_per_frame[f], 542u) << f;
  }
  // The samples are the two tones at consecutive sample numbers: find the
  // number of the first one, then every later one follows.
  ASSERT_GE(log_.sound.size(), 2000u);
  uint64_t first = UINT64_MAX;
  for (uint64_t c = 0; c < 4096 && first == UINT64_MAX; ++c) {
    bool match = true;
    for (uint64_t k = 0; k < 8 && match; ++k) {
      int16_t l, r;
      sim::tone_sample(c + k, 32500, &l, &r);
      match = l == log_.sound[2 * k] && r == log_.sound[2 * k + 1];
    }
    if (match) first = c;
  }
  ASSERT_NE(first, UINT64_MAX);
  for (size_t k = 0; 2 * k + 1 < log_.sound.size(); ++k) {
    int16_t l, r;
    sim::tone_sample(first + k, 32500, &l, &r);
    ASSERT_EQ(log_.sound[2 * k], l) << k;
    ASSERT_EQ(log_.sound[2 * k + 1], r) << k;
  }
}

TEST_F(CaptureLoopTest, NoBoardLeavesTheOtherThreadsRunning) {
  sim::SimulatedBoard& b = board();
  b.usb().unplug();
  start();
  finish();
  EXPECT_EQ(result_, 0);
  EXPECT_NE(out_.find("device not found.\n"), std::string::npos) << out_;
  EXPECT_EQ(g_app.render_running.load(), 1);
  EXPECT_EQ(g_app.audio_running.load(), 1);
  EXPECT_EQ(g_app.input_running.load(), 1);
  EXPECT_EQ(g_app.capture_running.load(), 0);
}

// A run stopped while the board comes up (a quit during the boot): the
// wait for the booted board ends at its next look, and an opened board is
// closed without its record read or FPGA set-up; no line claims a missing
// board or a failed set-up.
TEST_F(CaptureLoopTest, AStopDuringTheBoardsStartEndsTheLoopQuietly) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running board" : "bare board");
    SetUp();
    sim::SimulatedBoard& b = board(running);
    b.usb().set_reenumerate_delay_ms(20000);
    g_run_stopping = 1;
    start();
    finish();
    g_run_stopping = 0;
    EXPECT_EQ(out_.find("device not found."), std::string::npos) << out_;
    EXPECT_EQ(out_.find("ERR:"), std::string::npos) << out_;
    EXPECT_EQ(err_.find("bulk"), std::string::npos) << err_;  // no command sent
    EXPECT_EQ(CAPUSB_get_current_device(), 0);
    EXPECT_FALSE(b.firmware().fpga_view().configured);
    EXPECT_EQ(b.counters().submissions, 0u);
    if (!running) {
      EXPECT_EQ(b.usb().now_ms(), 1000);  // one look, not twenty
    }
    board_.reset();
  }
}

struct SetUpFailure {
  const char* name;
  void (*arm)(sim::SimulatedBoard&);
  const char* message;
};

TEST_F(CaptureLoopTest, SetUpFailuresEndTheRunThroughTheCleanUp) {
  const SetUpFailure cases[] = {
      {"eeprom read", [](sim::SimulatedBoard& b) { b.firmware().set_eeprom_timeout_piece(2); },
       "ERR: read eeprom error.\n"},
      {"record version", [](sim::SimulatedBoard& b) { b.set_record_version(0x65); },
       "ERR: eeprom version error(101).\n"},
      {"fpga", [](sim::SimulatedBoard& b) { b.firmware().set_idcode(0x01234093); },
       "ERR: spartan3a initial error.\n"},
      // Eight EEPROM writes and ten of the configuration pass; the first
      // write of configuration data fails.
      {"fpga transfer", [](sim::SimulatedBoard& b) { b.firmware().fail_bulk_write_after(18); },
       "ERR: fpga configuration failed (configuration data).\nERR: spartan3a initial error.\n"},
  };
  for (const SetUpFailure& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sim::SimulatedBoard& b = board(true);
    c.arm(b);
    start();
    finish();
    EXPECT_NE(out_.find(c.message), std::string::npos) << out_;
    expect_cleaned_up();
    EXPECT_EQ(g_app.capture_running.load(), 0);
    EXPECT_FALSE(b.firmware().fpga_view().fifo_running);
    EXPECT_EQ(b.counters().submissions, 0u);
    board_.reset();
  }
}

TEST_F(CaptureLoopTest, FailedInitialSubmissionEndsTheThreadAlone) {
  sim::SimulatedBoard& b = board(true);
  b.fail_submissions(5, 1);
  start();
  finish();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(count_of(err_, "ERR: USB_FS_SUBMITURB"), 1u) << err_;
  // No stop, no close, no run flag touched; the five queued transfers stay.
  EXPECT_NE(CAPUSB_get_current_device(), 0);
  EXPECT_TRUE(b.firmware().fpga_view().fifo_running);
  EXPECT_EQ(b.counters().submissions, 5u);
  EXPECT_EQ(g_app.render_running.load(), 1);
  EXPECT_EQ(g_app.input_running.load(), 1);
  EXPECT_EQ(g_app.capture_running.load(), 0);
}

TEST_F(CaptureLoopTest, NinetyNineFailedReapsKeepStreaming) {
  sim::SimulatedBoard& b = board(true);
  b.fail_reaps(99);
  start();
  ASSERT_TRUE(wait_for([&] { return b.counters().failed_reaps == 99; }));
  const size_t mark = frames();
  ASSERT_TRUE(wait_frames(mark + 5));
  stop();
  expect_cleaned_up();
  EXPECT_EQ(count_of(err_, "ERR: USB_FS_REAPURB"), 99u);
  EXPECT_EQ(out_.find("!!! usb receiver error. !!!"), std::string::npos);
}

TEST_F(CaptureLoopTest, TheHundredthFailureEndsStreaming) {
  sim::SimulatedBoard& b = board(true);
  b.fail_reaps(100);
  start();
  finish();  // ends by itself
  expect_cleaned_up();
  EXPECT_EQ(count_of(err_, "ERR: USB_FS_REAPURB"), 100u);
  EXPECT_NE(out_.find("!!! usb receiver error. !!!\n"), std::string::npos);
  EXPECT_FALSE(b.firmware().fpga_view().fifo_running);
}

TEST_F(CaptureLoopTest, ReapAndResubmissionFailuresShareTheBudget) {
  sim::SimulatedBoard& b = board(true);
  b.fail_reaps(90);
  b.fail_submissions(16, 10);  // the 16 initial submissions pass
  start();
  finish();
  expect_cleaned_up();
  EXPECT_EQ(count_of(err_, "ERR: USB_FS_REAPURB"), 90u);
  EXPECT_EQ(count_of(err_, "USBDEVFS_SUBMITURB"), 10u);
  // A resubmission used up the budget: no receiver message.
  EXPECT_EQ(out_.find("!!! usb receiver error. !!!"), std::string::npos);
}

TEST_F(CaptureLoopTest, ZeroLengthCompletionsDecodeNothing) {
  sim::SimulatedBoard& b = board(true);
  b.zero_length_transfers(64);
  start();
  ASSERT_TRUE(wait_frames(3));
  stop();
  expect_cleaned_up();
  EXPECT_GE(b.counters().reaps, 64u);
  // Nothing was appended for the 64 empty transfers: the first frame found
  // lies at ring offset 0, where the first stream byte went.
  std::lock_guard<std::mutex> hold(log_.mutex);
  EXPECT_EQ(log_.starts.front(), 0u);
  // Every other reaped transfer was full and went into the ring.
  EXPECT_EQ(decoder_state().write_pos,
            static_cast<uint32_t>(((b.counters().reaps - 64) * 16384) % kRingBytes));
}

TEST_F(CaptureLoopTest, StalledBoardIsReleasedByMainsStopAndClose) {
  sim::SimulatedBoard& b = board(true);
  // A board whose FIFO never fills: no transfer ever completes, so the loop
  // waits in its first reap and clearing the run flag cannot reach it.
  b.stall(true);
  start();
  ASSERT_TRUE(wait_for([&] { return b.stream().stats().stall_holding && b.counters().reaps_waiting == 1; }));
  g_app.capture_running = 0;
  // What main does when the capture loop has not ended after its wait: the
  // release cancels the queued transfers, the pending reap returns (with one
  // of them, or failing on the closed file) and the loop sees that the
  // device is gone.
  CAPUSB_fifo_stop();
  CAPUSB_close();
  finish();
  expect_cleaned_up();
  EXPECT_LE(b.counters().reaps, 1u);
}

TEST_F(CaptureLoopTest, DisconnectMidStreamEndsTheRunThroughTheCleanUp) {
  sim::SimulatedBoard& b = board(true);
  b.disconnect_after(40);
  start();
  finish();  // ends by itself
  expect_cleaned_up();
  EXPECT_EQ(b.usb().device_path(), "");
  EXPECT_NE(out_.find("!!! usb receiver error. !!!"), std::string::npos);
}

// A recording whose disk holds every write: the capture loop's copies
// never wait, so it goes on reaping and decoding every frame the board
// sends (each found frame starts one frame's length after the last); the
// recording ends with its one line once its buffer is full, and its file
// decodes. The capture loop's end stops a recording too.
TEST_F(CaptureLoopTest, ADiskThatHoldsEveryWriteCostsTheCaptureNoFrame) {
  qvtest::TempDir dir;
  snprintf(start_dir, kStartDirSize, "%s", dir.path().c_str());
  qvtest::install_fake_disk();
  {
    std::lock_guard<std::mutex> hold(qvtest::fake_disk().mutex);
    qvtest::fake_disk().gate_open = false;
  }
  g_recording_settings.buffer_bytes = 1u << 20;
  g_recording_settings.poll_ns = 1000000;
  board(true);
  start();
  ASSERT_EQ(recording_writer_start(), 1);
  recording_toggle();
  ASSERT_TRUE(wait_frames(4));
  const size_t first = frames();
  ASSERT_TRUE(wait_frames(first + 120));  // some 45 MiB past the full buffer
  EXPECT_EQ(qvtest::fake_disk().taken, 0);
  qvtest::fake_disk().open_gate();
  ASSERT_TRUE(qvtest::fake_disk().wait([] { return qvtest::fake_disk().closes >= 1; }));
  int64_t taken_before = 0;
  {
    std::lock_guard<std::mutex> hold(qvtest::fake_disk().mutex);
    taken_before = qvtest::fake_disk().taken;
  }
  recording_toggle();  // a second recording, ended by the capture loop's end
  ASSERT_TRUE(wait_for([] { return recording_active() == 1; }));
  // Its file is opened with the first bytes that arrive: the loop ends only
  // once some have (an emulated machine may bring none in between).
  ASSERT_TRUE(qvtest::fake_disk().wait([&] { return qvtest::fake_disk().taken > taken_before; }));
  stop();
  // The writer's lines after the loop's end are not looked at.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(qvtest::fake_disk().wait([] { return qvtest::fake_disk().closes >= 2; }));
  EXPECT_TRUE(recording_writer_stop(20000000000));
  testing::internal::GetCapturedStdout();
  qvtest::restore_capture_disk();
  g_recording_settings.buffer_bytes = 32u << 20;
  g_recording_settings.poll_ns = 10000000;

  {
    std::lock_guard<std::mutex> hold(log_.mutex);
    const uint32_t spacing = (log_.starts[first] - log_.starts[first - 1]) & kRingMask;
    for (size_t k = first; k < log_.starts.size(); ++k) {
      ASSERT_EQ((log_.starts[k] - log_.starts[k - 1]) & kRingMask, spacing)
          << "a frame lost before frame " << k;
      ASSERT_EQ(log_.types[k], 4);
    }
  }
  EXPECT_EQ(count_of(out_, "recording stopped, the disk cannot keep up: "), 1u) << out_;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("captures"))) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  std::ifstream in(names.back(), std::ios::binary);  // the first one, without a suffix
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(file.size(), 1u << 20);
  set_frame_observer(nullptr, nullptr);
  qvtest::start_decoder(1, 14);
  qvtest::feed(reinterpret_cast<const uint8_t*>(file.data()) + 32, file.size() - 32, 16384);
  EXPECT_GE(qvtest::found_frames().size(), 2u);
}

}  // namespace
