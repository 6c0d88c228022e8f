// Frame latency of the whole viewer path, in process: the simulated board
// streams at 60 frames per second (16-bit, rate code 14: both screens in
// every frame), the real capture loop reaps and decodes on its thread, the
// real render loop draws on an offscreen 1920 x 1080 surface on its own.
// Measured from a frame's completion in the decoder (the decoder's frame
// observer, run right before it signals frame_cond) to the return of the
// eglSwapBuffers that presents it (the display stand-in's swap observer).
// Counters: presented = frames presented / frames completed, and the
// latency's p50, p99 and maximum in milliseconds over at least 600 frames;
// close_pairs counts frames completed within 8 ms of the previous one.
// Targets: every frame presented, p99 below one frame period (16.7 ms).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "capture/capture_loop.h"
#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "display/layout.h"
#include "display/render_loop.h"
#include "include/capusb.h"
#include "platform/testing/display_trace.h"
#include "sim/simulated_board.h"

namespace {

constexpr uint32_t kWarmUp = 60;     // frames before measuring (texture set-up, first passes)
constexpr uint32_t kMeasured = 660;  // frames measured
constexpr uint32_t kSlots = 4096;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Completion times by frame sequence number (capture loop's thread writes,
// render thread reads the slot of the sequence it picked up).
std::atomic<int64_t> g_completed_at[kSlots];
std::atomic<uint32_t> g_completed{0};
// Render thread only.
uint32_t g_picked = 0;  // sequence the current signalled pass took
uint32_t g_last_presented = 0;
std::vector<int64_t> g_latency_ns;
std::atomic<uint32_t> g_presented{0};

// Completions within 8 ms of the one before (capture loop's thread): two
// frames finished by one reaped transfer, of which the render loop can
// present only the newer.
std::atomic<uint32_t> g_close_pairs{0};

void on_frame_complete(void*) {
  const uint32_t seq = g_completed.load(std::memory_order_relaxed) + 1;
  const int64_t t = now_ns();
  if (seq > kWarmUp + 1 && seq <= kWarmUp + kMeasured &&
      t - g_completed_at[(seq - 1) % kSlots].load(std::memory_order_relaxed) < 8000000) {
    g_close_pairs.fetch_add(1, std::memory_order_relaxed);
  }
  g_completed_at[seq % kSlots].store(t, std::memory_order_relaxed);
  g_completed.store(seq, std::memory_order_release);
}

// The render loop takes the frame hand-over once per signalled pass, before
// it extracts: the newest completed frame is the one it draws.
FrameHandover frame_seen() {
  g_picked = g_completed.load(std::memory_order_acquire);
  return current_frame();
}

void on_swap() {
  const int64_t t = now_ns();
  if (g_picked == 0 || g_picked == g_last_presented) return;
  g_last_presented = g_picked;
  if (g_picked > kWarmUp && g_picked <= kWarmUp + kMeasured) {
    g_latency_ns.push_back(t - g_completed_at[g_picked % kSlots].load(std::memory_order_relaxed));
    g_presented.fetch_add(1, std::memory_order_relaxed);
  }
}

double percentile_ms(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1e6;
}

void latency(benchmark::State& state) {
  setenv("QUILLON_DISPLAY", "offscreen:1920x1080", 1);
  unsetenv("QUILLON_SNAPSHOT");
  g_latency_ns.clear();
  g_latency_ns.reserve(kMeasured);
  for (auto _ : state) {
    g_completed = 0;
    g_close_pairs = 0;
    g_presented = 0;
    g_picked = 0;
    g_last_presented = 0;
    g_run_stopping = 0;
    g_app.input_running = 1;
    g_app.audio_running = 0;
    g_app.capture_running = 0;
    g_app.render_running = 0;
    g_app.high_frame_rate = 1;  // with layout 1: rate code 14
    colour_mode = 1;            // 16-bit
    usb_packet_size = 512;
    set_screen_layout(1);
    set_integer_scale(0);
    set_orientation(0);
    pthread_mutex_init(&frame_mutex, nullptr);
    pthread_cond_init(&frame_cond, nullptr);
    pthread_mutex_init(&audio_mutex, nullptr);
    pthread_cond_init(&audio_cond, nullptr);

    sim::SimulatedBoardOptions options;
    options.start_running = true;
    options.frames_per_second = 60;
    auto board = std::make_unique<sim::SimulatedBoard>(options);
    set_frame_observer(on_frame_complete, nullptr);
    display_trace_on_present(on_swap);
    RenderSources saved_sources = g_render_sources;
    g_render_sources.frame = frame_seen;

    std::thread render([] { render_loop(); });
    while (!g_app.render_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread capture([] { capture_loop(); });

    // 720 frames take 12 s at 60 per second; allow the boot and a margin.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_completed.load() < kWarmUp + kMeasured + 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int32_t code = fpga_rate_code.load();

    // Stop as main does: flags, wake the render loop, let the capture loop
    // stop the stream and close the board.
    g_app.capture_running = 0;
    capture.join();
    g_app.render_running = 0;
    pthread_cond_signal(&frame_cond);
    render.join();
    CAPUSB_close();
    display_trace_on_present(nullptr);
    set_frame_observer(nullptr, nullptr);
    g_render_sources = saved_sources;
    board.reset();
    pthread_cond_destroy(&frame_cond);
    pthread_mutex_destroy(&frame_mutex);
    pthread_cond_destroy(&audio_cond);
    pthread_mutex_destroy(&audio_mutex);

    if (code != 14 || decode_mode.load() != 1) {
      state.SkipWithError("the capture did not run 16-bit with rate code 14");
      return;
    }
    if (g_completed.load() < kWarmUp + kMeasured) {
      state.SkipWithError("the board did not stream enough frames");
      return;
    }
  }
  state.counters["frames"] = kMeasured;
  state.counters["presented"] = static_cast<double>(g_presented.load()) / kMeasured;
  state.counters["close_pairs"] = g_close_pairs.load();
  state.counters["p50_ms"] = percentile_ms(g_latency_ns, 0.50);
  state.counters["p99_ms"] = percentile_ms(g_latency_ns, 0.99);
  state.counters["max_ms"] = percentile_ms(g_latency_ns, 1.0);
}

}  // namespace

BENCHMARK(latency)
    ->Name("latency/60fps_1_14_1920x1080")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
