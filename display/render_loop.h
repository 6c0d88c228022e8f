// The render loop thread and what the capture side hands to it.
#pragma once

#include <time.h>

#include <cstdint>

#include "capture/decoder.h"

// Thread entry.
int render_loop();

// Capture loop: the capture mode chosen for this run (1 or 3).
void set_shown_colour_mode(int32_t mode);
void set_fps_value(int32_t value);

// Picture formats of the uploads: 16-bit RGB565 or 24-bit capture (RGBA).
constexpr int32_t kFormat565 = 1;
constexpr int32_t kFormatRgba = 3;

// Render thread: upload a picture buffer into the screen's picture texture
// (entry 0 or 4) and draw it at the screen's rectangle.
void draw_upper_picture(int32_t format, const uint8_t* buffer);
void draw_lower_picture(int32_t format, const uint8_t* buffer);

// Render thread: redraws what this frame lacks, adds the menu or the
// frame-rate figure, and swaps.
void compose_frame();

// What one signalled pass does for a (capture mode, frame type, rate code).
enum class ComposeStep {
  none,                    // draw only; the next composed frame presents it
  compose,                 // compose, counted for the frame rate
  compose_unless_skipped,  // as compose, but only on odd passes under the 30 fps limit
  unhandled,               // unhandled-frame legend, compose without counting
};
// An extraction routine: the picture of the frame at frame_start into dst.
using ExtractRoutine = void (*)(uint8_t* dst, uint32_t frame_start);
struct RenderPlan {
  ExtractRoutine extract_upper;  // into slot 1, then drawn; nullptr: none
  ExtractRoutine extract_lower;  // into slot 3, then drawn; nullptr: none
  int32_t format;                // kFormat565 or kFormatRgba
  ComposeStep compose;
};
RenderPlan plan_for(int32_t decode_mode_value, int32_t frame_type, int32_t rate_code);
// Render thread: runs a plan (extract, publish, draw, compose) on the frame
// at frame_start, the start taken with the type that chose the plan.
void run_plan(const RenderPlan& plan, uint32_t frame_start);

// Frame-rate measurement over a window of frames: the rate in tenths of a
// frame per second (elapsed time in whole milliseconds, at least 1), and the
// figure shown for it (rounded up from .6).
int64_t fps_tenths(int64_t frames, const timespec& window_start, const timespec& now);
int32_t fps_figure(int64_t tenths);

// Render thread: starts a frame-rate window at the time read now.
void start_fps_window();

// Render thread, holding frame_mutex: waits for the decoder's signal on
// frame_cond, at most 133,333,333 ns measured on the monotonic clock. 1 when
// signalled, 0 after the time-out.
int wait_for_frame();

// Render thread: one pass after a wait; signalled is 0 for a time-out. The
// thread leaves its loop after a pass that found render_running clear.
void render_pass(int signalled);

// Where the render loop reads the time for the frame-rate measurement, the
// hand-over of the last found frame (start and type, read once per pass) and
// the clock of its frame wait's deadline (always asked for CLOCK_MONOTONIC);
// tests replace them.
struct RenderSources {
  void (*read_clock)(timespec* now);
  FrameHandover (*frame)();
  int (*read_wait_clock)(clockid_t clock, timespec* now);
};
extern RenderSources g_render_sources;
