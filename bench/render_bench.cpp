// One signalled render pass (extract, upload, draw, compose, swap) on an
// offscreen 1920 x 1080 surface, per capture mode and rate code; against a
// baseline of the cheapest presented frame (clear and swap) in the same run.
// A pass must stay well under one frame period (16.7 ms). The software
// rasterizer works on this thread, so read the CPU column on a shared machine.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "capture/capture_state.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "display/display_state.h"
#include "display/draw.h"
#include "display/layout.h"
#include "display/render_loop.h"
#include "sim/stream_synth.h"
#include "tests/capture/stream_helpers.h"

namespace {

void ensure_display() {
  static bool ready = false;
  if (ready) return;
  setenv("QUILLON_DISPLAY", "offscreen:1920x1080", 1);
  // Rasterize on the calling thread (unless told otherwise), so that the
  // CPU column holds the whole pass even on a busy machine.
  setenv("LP_NUM_THREADS", "0", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  init_ogl();
  set_screen_layout(1);
  set_integer_scale(0);
  set_orientation(0);
  ready = true;
}

// Puts a synthesized frame of `type` into the ring through the decoder, so
// the pass extracts real line records.
bool decode_frame(int32_t mode, int32_t code, int32_t type) {
  qvtest::start_decoder(mode, code);
  sim::SynthConfig config;
  config.mode = mode;
  config.code = code;
  sim::StreamSynth synth(config);
  return qvtest::decode_until(synth, type);
}

void render_pass_bench(benchmark::State& state, int32_t mode, int32_t code, int32_t type) {
  ensure_display();
  if (!decode_frame(mode, code, type)) {
    state.SkipWithError("no frame decoded");
    return;
  }
  g_app.render_running = 1;
  g_app.limit_30fps = 0;
  set_shown_colour_mode(mode);
  for (auto _ : state) render_pass(1);
}

void clear_swap_baseline(benchmark::State& state) {
  ensure_display();
  for (auto _ : state) {
    glClear(GL_COLOR_BUFFER_BIT);
    eglSwapBuffers(g_display.g_egl_display, g_display.g_egl_surface);
  }
}

}  // namespace

BENCHMARK(clear_swap_baseline)->Name("render/baseline_clear_swap")->Unit(benchmark::kMillisecond);
// 16-bit, both screens in every frame (combined frame).
BENCHMARK_CAPTURE(render_pass_bench, 1_14, 1, 14, 4)->Name("render/1_14")->Unit(benchmark::kMillisecond);
// Upper-screen frames of the alternate and upper-only codes.
BENCHMARK_CAPTURE(render_pass_bench, 1_4, 1, 4, 1)->Name("render/1_4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render_pass_bench, 1_2, 1, 2, 1)->Name("render/1_2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render_pass_bench, 3_4, 3, 4, 1)->Name("render/3_4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(render_pass_bench, 3_2, 3, 2, 1)->Name("render/3_2")->Unit(benchmark::kMillisecond);
