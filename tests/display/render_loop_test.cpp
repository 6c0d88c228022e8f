// The render loop: its decision table, what each row does on a real
// surface, the 30 frames per second rule, the menu time-out, the frame-rate
// measurement through an injected clock, and the thread's start and stop.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <thread>

#include "capture/capture_state.h"
#include "capture/extract.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "display/display_state.h"
#include "display/draw.h"
#include "display/render_loop.h"
#include "display_fixture.h"

namespace {

using Extract = ExtractRoutine;

struct PlanCase {
  int32_t mode, type, code;
  Extract upper, lower;
  int32_t format;
  ComposeStep compose;
};

const PlanCase kPlanCases[] = {
    {3, 1, 4, extract_upper_rgb888, nullptr, kFormatRgba, ComposeStep::compose},
    {3, 1, 2, extract_upper_rgb888, nullptr, kFormatRgba, ComposeStep::compose_unless_skipped},
    {3, 1, 14, extract_upper_rgb888, nullptr, kFormatRgba, ComposeStep::compose_unless_skipped},
    {3, 2, 4, nullptr, extract_lower_rgb888, kFormatRgba, ComposeStep::none},
    {3, 2, 14, nullptr, nullptr, kFormatRgba, ComposeStep::none},
    {3, 4, 14, nullptr, nullptr, kFormatRgba, ComposeStep::unhandled},
    {3, -1, 4, nullptr, nullptr, kFormatRgba, ComposeStep::unhandled},
    {1, 1, 4, extract_upper_rgb565, nullptr, kFormat565, ComposeStep::compose},
    {1, 1, 2, extract_upper_rgb565, nullptr, kFormat565, ComposeStep::compose_unless_skipped},
    {1, 4, 14, extract_combined_upper, extract_combined_lower, kFormat565, ComposeStep::compose},
    {1, 4, 2, extract_combined_upper, extract_combined_lower, kFormat565, ComposeStep::compose},
    {1, 2, 4, nullptr, extract_lower_rgb565, kFormat565, ComposeStep::none},
    {1, 2, 14, nullptr, nullptr, kFormat565, ComposeStep::none},
    {1, -1, 14, nullptr, nullptr, kFormat565, ComposeStep::unhandled},
    {1, 3, 4, nullptr, nullptr, kFormat565, ComposeStep::unhandled},
};

TEST(RenderPlan, DecisionTable) {
  for (const PlanCase& c : kPlanCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " type " << c.type << " code " << c.code);
    RenderPlan p = plan_for(c.mode, c.type, c.code);
    EXPECT_EQ(p.extract_upper, c.upper);
    EXPECT_EQ(p.extract_lower, c.lower);
    if (c.upper || c.lower) {
      EXPECT_EQ(p.format, c.format);
    }
    EXPECT_EQ(p.compose, c.compose);
  }
}

struct MeasureCase {
  int64_t frames;
  timespec start, now;
  int64_t tenths;
  int32_t shown;
};

TEST(FrameRate, MeasurementExamples) {
  const MeasureCase cases[] = {
      {60, {100, 0}, {101, 0}, 600, 60},
      {60, {100, 0}, {101, 6000000}, 596, 60},
      {60, {100, 0}, {101, 10000000}, 594, 59},
      {60, {100, 0}, {101, 991000000}, 301, 30},
      // Negative nanosecond difference: 1,000 - 994 = 1,006 ms.
      {60, {100, 900000000}, {101, 906000000}, 596, 60},
      // Elapsed 0 counts as 1 ms.
      {60, {100, 0}, {100, 999999}, 600000, 60000},
      // A long window with the display off: frames x 10,000 needs 64 bits.
      {300000, {100, 0}, {5100, 0}, 600, 60},
      // x.5 shows as x.
      {61, {100, 0}, {100, 800000000}, 762, 76},
  };
  for (const MeasureCase& c : cases) {
    SCOPED_TRACE(c.frames);
    int64_t tenths = fps_tenths(c.frames, c.start, c.now);
    EXPECT_EQ(tenths, c.tenths);
    EXPECT_EQ(fps_figure(tenths), c.shown);
  }
  EXPECT_EQ(fps_figure(765), 76);
  EXPECT_EQ(fps_figure(766), 77);
}

// The frame-rate clock (the services'), moved by the test.
timespec g_fake_now{};
int64_t fake_clock(clockid_t) {
  return static_cast<int64_t>(g_fake_now.tv_sec) * kNsPerSecond + g_fake_now.tv_nsec;
}

class RenderPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_display_state();
    g_services.clock_ns = fake_clock;
  }
  void TearDown() override { g_services.clock_ns = real_clock_ns; }
};

// Before set-up the pass stops after the frame-rate step, so these need no
// surface.
TEST_F(RenderPassTest, FrameRateWindowThroughTheInjectedClock) {
  g_fake_now = {100, 900000000};
  start_fps_window();
  g_app.show_fps = 1;
  g_app.fps_frames = 59;
  g_fake_now = {101, 906000000};
  render_pass(1);
  EXPECT_EQ(g_display.fps_value.load(), 0);  // 59 frames: no measurement yet
  g_app.fps_frames = 60;
  render_pass(1);
  EXPECT_EQ(g_display.fps_value.load(), 60);  // 596 tenths
  EXPECT_EQ(g_app.fps_frames.load(), 0);
  // The next window starts at the time just read.
  g_app.fps_frames = 60;
  g_fake_now = {103, 897000000};  // 1,991 ms later
  render_pass(1);
  EXPECT_EQ(g_display.fps_value.load(), 30);
  // Display off: the figure goes, the window is kept.
  g_app.show_fps = 0;
  g_app.fps_frames = 120;
  render_pass(1);
  EXPECT_EQ(g_display.fps_value.load(), 0);
  EXPECT_EQ(g_app.fps_frames.load(), 120);
  EXPECT_EQ(g_app.frame_counter.load(), 4);
}

TEST_F(RenderPassTest, MenuTimeOutCountsSignalledPasses) {
  g_app.menu_open = 1;
  g_app.menu_timeout = 3;
  for (int i = 0; i < 2; i++) render_pass(1);
  EXPECT_EQ(g_app.menu_open.load(), 1);
  render_pass(1);
  EXPECT_EQ(g_app.menu_open.load(), 0);
  EXPECT_EQ(g_app.menu_timeout.load(), 0);
}

TEST_F(RenderPassTest, StoppedLoopDoesNothingOnASignal) {
  g_app.render_running = 0;
  g_app.menu_open = 1;
  g_app.menu_timeout = 1;
  render_pass(1);
  EXPECT_EQ(g_app.frame_counter.load(), 0);
  EXPECT_EQ(g_app.menu_open.load(), 1);
}

class RenderRowsTest : public GlDisplayTest {};

// What each row does on a live surface: frames presented, frames counted for
// the frame rate, whether slot 1 took a new picture, and whether the lower
// picture waits drawn for the next composed frame.
TEST_F(RenderRowsTest, RowsPresentCountAndDraw) {
  struct Row {
    int32_t mode, type, code;
    uint64_t presented;
    int32_t counted;
    bool upper_extracted;
    int32_t lower_waiting;
  };
  const Row rows[] = {
      {3, 1, 4, 1, 1, true, 0},    {3, 1, 2, 1, 1, true, 0},   {3, 2, 4, 0, 0, false, 1},
      {3, 2, 2, 0, 0, false, 0},   {3, 4, 14, 1, 0, false, 0}, {1, 1, 4, 1, 1, true, 0},
      {1, 4, 14, 1, 1, true, 0},   {1, 2, 4, 0, 0, false, 1},  {1, 2, 14, 0, 0, false, 0},
      {1, -1, 14, 1, 0, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " type " << r.type << " code " << r.code);
    reset_display_state();
    decode_mode_for_test(r.mode);
    fpga_rate_code = static_cast<uint8_t>(r.code);
    frame_type_for_test(r.type);
    uint8_t* write_before = picture_buffer(1, 0);
    uint64_t presented = standin_frames();
    render_pass(1);
    EXPECT_EQ(standin_frames() - presented, r.presented);
    EXPECT_EQ(g_app.fps_frames.load(), r.counted);
    EXPECT_EQ(picture_buffer(1, 0) != write_before, r.upper_extracted);
    EXPECT_EQ(g_display.lower_drawn.load(), r.lower_waiting);
    EXPECT_EQ(g_app.frame_counter.load(), 1);
    g_display.lower_drawn = 0;
  }
}

TEST_F(RenderRowsTest, IdlePassPresentsWithoutCounting) {
  uint64_t presented = standin_frames();
  render_pass(0);
  EXPECT_EQ(standin_frames(), presented + 1);
  EXPECT_EQ(g_app.frame_counter.load(), 0);
  EXPECT_EQ(g_app.fps_frames.load(), 0);
}

TEST_F(RenderRowsTest, ThirtyFramesRulePresentsOddPasses) {
  struct Case {
    int32_t limit, code;
    uint64_t presented;  // of 60 signalled upper-screen passes
  };
  const Case cases[] = {{1, 2, 30}, {1, 14, 30}, {1, 4, 60}, {0, 2, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " code " << c.code);
    reset_display_state();
    g_app.limit_30fps = c.limit;
    fpga_rate_code = static_cast<uint8_t>(c.code);
    frame_type_for_test(1);
    uint64_t presented = standin_frames();
    for (int i = 0; i < 60; i++) render_pass(1);
    EXPECT_EQ(standin_frames() - presented, c.presented);
    EXPECT_EQ(g_app.fps_frames.load(), static_cast<int32_t>(c.presented));
    EXPECT_EQ(g_app.frame_counter.load(), 60);
  }
}

TEST_F(RenderRowsTest, AlternateFramesPresentOnTheUpperFrame) {
  fpga_rate_code = 4;
  decode_mode_for_test(3);
  uint64_t presented = standin_frames();
  frame_type_for_test(2);
  render_pass(1);  // lower: drawn, not presented
  EXPECT_EQ(g_display.lower_drawn.load(), 1);
  frame_type_for_test(1);
  render_pass(1);  // upper: presents both
  EXPECT_EQ(standin_frames(), presented + 1);
  EXPECT_EQ(g_display.lower_drawn.load(), 0);
  EXPECT_EQ(g_display.upper_drawn.load(), 0);
}

// The thread itself, on a small surface: it raises its run flag after set-up,
// draws on signals, and ends at once when main clears the flag and signals.
TEST(RenderThread, StartsDrawsAndStopsOnSignal) {
  reset_display_state();
  setenv("QUILLON_DISPLAY", "offscreen:320x240", 1);
  setenv("LP_NUM_THREADS", "0", 1);
  frame_type_for_test(1);
  g_app.render_running = 0;
  g_run_stopping = 0;
  uint64_t presented = standin_frames();
  std::thread render([] { render_loop(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!g_app.render_running.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(g_app.render_running.load(), 1);
  while (standin_frames() < presented + 3 && std::chrono::steady_clock::now() < until) {
    pthread_cond_signal(&frame_cond);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(standin_frames(), presented + 3);
  g_app.render_running = 0;
  pthread_cond_signal(&frame_cond);
  render.join();
  EXPECT_EQ(picture_buffer(1, 0), nullptr);  // torn down
}

// The clock of the frame wait's deadline, with the real-time clock stepped
// by the test as network time steps it on a Pi: -3600 as if it jumped an
// hour ahead right after the reading (a real-time deadline would already have
// passed), +3600 as if it jumped back (an hour away).
std::atomic<int64_t> g_realtime_step_s{0};
int64_t stepped_clock(clockid_t clock) {
  const int64_t now = real_clock_ns(clock);
  return clock == CLOCK_REALTIME ? now + g_realtime_step_s.load() * kNsPerSecond : now;
}

// Without a signal the frame wait lasts its 133 ms, whatever the real-time
// clock does: a step ahead does not turn it into a spin, a step back does
// not stop the idle redraws for an hour.
TEST(RenderLoop, FrameWaitIsUnaffectedByARealTimeClockStep) {
  g_services.clock_ns = stepped_clock;
  for (int64_t step : {-3600, 3600}) {
    SCOPED_TRACE(step);
    g_realtime_step_s = step;
    auto waited = std::async(std::launch::async, [] {
      pthread_mutex_lock(&frame_mutex);
      const auto start = std::chrono::steady_clock::now();
      const int signalled = wait_for_frame();
      const auto took = std::chrono::steady_clock::now() - start;
      pthread_mutex_unlock(&frame_mutex);
      return std::make_pair(signalled, took);
    });
    const bool in_time = waited.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A stretched wait still ends on a signal, so the test never hangs.
    while (waited.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      pthread_cond_signal(&frame_cond);
    }
    const auto [signalled, took] = waited.get();
    EXPECT_TRUE(in_time) << "a 133 ms wait still waited after 5 s";
    EXPECT_EQ(signalled, 0);
    EXPECT_GE(took, std::chrono::milliseconds(133));
  }
  g_services.clock_ns = real_clock_ns;
  g_realtime_step_s = 0;
}

}  // namespace
