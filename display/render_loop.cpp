// The render loop: waits for the frame decoder's signal, extracts the new
// frame's pictures, draws them at the current layout, adds the overlays and
// presents; redraws with a status legend when no frame comes. Also counts
// the menu's time-out and measures the frame rate.
#include "display/render_loop.h"

#include <pthread.h>

#include <climits>

#include "capture/capture_state.h"
#include "capture/extract.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/menu_settings.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "core/stream_format.h"
#include "display/display_state.h"
#include "display/draw.h"
#include "display/overlays.h"
#include "display/screenshot.h"

namespace {

constexpr int64_t kWaitNs = 133333333;  // 2/15 s: redraw rate without frames

// Start of the current frame-rate window; render thread only.
timespec g_window_start{};

struct PictureVariant {
  int texture_entry;
  CropRect* crop;
  FloatRect* rect;
  std::atomic<int32_t>* drawn;
};

void draw_picture(const PictureVariant& v, int32_t format, const uint8_t* buffer) {
  DisplayState& d = g_display;
  // This picture is already in the frame being built (a pass skipped under
  // the 30 fps limit, two lower frames in a row): start the frame over, so
  // the older drawing (at an older layout, perhaps) cannot show round the
  // new one. compose_frame then redraws the other picture.
  if (v.drawn->load(std::memory_order_relaxed)) {
    d.upper_drawn.store(0, std::memory_order_relaxed);
    d.lower_drawn.store(0, std::memory_order_relaxed);
    d.clear_pending.store(1, std::memory_order_relaxed);
  }
  if (d.textures_stale.load(std::memory_order_acquire)) {
    refresh_picture_textures(d.texture_filter.load(std::memory_order_relaxed));
  }
  GLint internal = format == kFormatRgba ? GL_RGBA : GL_RGB;
  GLenum type = format == kFormatRgba ? GL_UNSIGNED_BYTE : GL_UNSIGNED_SHORT_5_6_5;
  glBindTexture(GL_TEXTURE_2D, d.texture_table[v.texture_entry]);
  glTexImage2D(GL_TEXTURE_2D, 0, internal, d.picture_tex_width.load(), d.picture_tex_height.load(), 0,
               static_cast<GLenum>(internal), type, buffer);
  draw_cropped(v.crop->u.load(), v.crop->v.load(), v.crop->width.load(), v.crop->height.load(),
               v.rect->x.load(), v.rect->y.load(), v.rect->width.load(), v.rect->height.load());
  glBindTexture(GL_TEXTURE_2D, 0);
  v.drawn->store(1, std::memory_order_relaxed);
}

void compose_counted() {
  compose_frame();
  g_app.fps_frames.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

RenderSources g_render_sources{current_frame};

void set_fps_value(int32_t value) { g_display.fps_value = value; }

void draw_upper_picture(int32_t format, const uint8_t* buffer) {
  draw_picture({0, &g_display.upper_crop, &g_display.upper_rect, &g_display.upper_drawn}, format, buffer);
}

void draw_lower_picture(int32_t format, const uint8_t* buffer) {
  draw_picture({4, &g_display.lower_crop, &g_display.lower_rect, &g_display.lower_drawn}, format, buffer);
}

void compose_frame() {
  DisplayState& d = g_display;
  int32_t format = g_display_settings.shown_colour_mode.load() == 1 ? kFormat565 : kFormatRgba;
  if (!d.upper_drawn.load(std::memory_order_relaxed)) draw_upper_picture(format, picture_buffer(1, 1));
  if (!d.lower_drawn.load(std::memory_order_relaxed)) draw_lower_picture(format, picture_buffer(3, 1));
  d.upper_drawn.store(0, std::memory_order_relaxed);
  d.lower_drawn.store(0, std::memory_order_relaxed);
  if (g_menu_state_copy.open.load()) {
    draw_menu();
  } else if (d.fps_value.load() != 0) {
    draw_fps_figure();
  }
  eglSwapBuffers(d.g_egl_display, d.g_egl_surface);
  d.clear_pending.store(1, std::memory_order_relaxed);
}

RenderPlan plan_for(int32_t decode_mode_value, int32_t frame_type, int32_t rate_code) {
  const FrameExtraction routines = frame_extraction(decode_mode_value, frame_type, rate_code);
  // The capture runs in one of two modes; anything but 24-bit is 16-bit.
  const int32_t format = decode_mode_value == 3 ? kFormatRgba : kFormat565;
  ComposeStep compose = ComposeStep::none;
  if (!routines.handled) {
    compose = ComposeStep::unhandled;
  } else if (routines.upper != Extraction::none && routines.lower != Extraction::none) {
    compose = ComposeStep::compose;  // both screens in one frame
  } else if (routines.upper != Extraction::none) {
    // With rate code 4 the board sends the screens in alternate frames: the
    // upper frame presents, the lower one only draws and waits for it.
    compose = rate_code == 4 ? ComposeStep::compose : ComposeStep::compose_unless_skipped;
  }
  return {extraction_routine(routines.upper), extraction_routine(routines.lower), format, compose};
}

void run_plan(const RenderPlan& plan, uint32_t frame_start) {
  // Each picture is published before the draw reads the show buffer, so the
  // picture drawn is the one just extracted.
  if (plan.extract_upper != nullptr) {
    plan.extract_upper(picture_buffer(1, 0), frame_start);
    picture_publish(1, 0);
    draw_upper_picture(plan.format, picture_buffer(1, 1));
    picture_publish(1, 1);
  }
  if (plan.extract_lower != nullptr) {
    plan.extract_lower(picture_buffer(3, 0), frame_start);
    picture_publish(3, 0);
    draw_lower_picture(plan.format, picture_buffer(3, 1));
    picture_publish(3, 1);
  }
  switch (plan.compose) {
    case ComposeStep::none: break;
    case ComposeStep::compose: compose_counted(); break;
    case ComposeStep::compose_unless_skipped:
      // Under the 30 fps limit only odd passes present; an even pass's
      // picture stays in the back buffer until the next compose.
      if (!g_app.limit_30fps.load() || (g_app.frame_counter.load() & 1) != 0) compose_counted();
      break;
    case ComposeStep::unhandled:
      draw_status_legend(Legend::unhandled_frame);
      compose_frame();
      break;
  }
}

int64_t fps_tenths(int64_t frames, const timespec& window_start, const timespec& now) {
  // 64-bit throughout: a long window with the figure switched off keeps
  // counting frames, and frames x 10,000 must not wrap.
  int64_t elapsed_ms = (static_cast<int64_t>(now.tv_sec) - window_start.tv_sec) * 1000 +
                       (static_cast<int64_t>(now.tv_nsec) - window_start.tv_nsec) / 1000000;
  if (elapsed_ms == 0) elapsed_ms = 1;
  return frames * 10000 / elapsed_ms;
}

int32_t fps_figure(int64_t tenths) {
  int64_t shown = tenths / 10 + (tenths % 10 > 5 ? 1 : 0);
  // Figures outside 1..99 are not drawn; keep huge ones out of int range.
  if (shown > INT32_MAX) return INT32_MAX;
  if (shown < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(shown);
}

void render_pass(int signalled) {
  if (!signalled) {
    draw_status_legend(g_display_settings.device_waiting.load() ? Legend::offline : Legend::idle);
    compose_frame();
    screenshot_no_frame();
    return;
  }
  if (!g_app.render_running.load()) return;

  if (g_app.menu_open.load()) {
    if (g_app.menu_timeout.fetch_sub(1) - 1 < 1) {
      g_app.menu_open = 0;
      menu_show(0, g_app.menu_item.load(), g_app.menu_value.load(), menu_settings);
    }
  }
  g_app.frame_counter.fetch_add(1);

  if (g_app.show_fps.load() == 0) {
    set_fps_value(0);
  } else if (g_app.fps_frames.load() > 59) {
    const timespec now = timespec_of_ns(clock_now_ns());
    set_fps_value(fps_figure(fps_tenths(g_app.fps_frames.load(), g_window_start, now)));
    g_app.fps_frames = 0;
    g_window_start = now;
  }

  if (picture_buffer(1, 0) == nullptr) return;
  // Start and type in one read: the routine the type picks runs on that
  // frame even when the decoder finds a newer one meanwhile.
  const FrameHandover frame = g_render_sources.frame();
  const RenderPlan plan = plan_for(decode_mode.load(), frame.frame_type, fpga_rate_code.load());
  run_plan(plan, frame.frame_start);
  // After the frame is presented: a screenshot's copies do not delay it.
  screenshot_frame(plan, frame.frame_start);
}

void start_fps_window() { g_window_start = timespec_of_ns(clock_now_ns()); }

int wait_for_frame() {
  const timespec deadline = timespec_of_ns(clock_now_ns() + kWaitNs);
  // The decoder signals without taking the mutex, so a signal sent while
  // this thread draws is lost; the deadline then bounds the delay. Any
  // failure of the wait counts as a time-out.
  return pthread_cond_clockwait(&frame_cond, &frame_mutex, CLOCK_MONOTONIC, &deadline) == 0;
}

int render_loop() {
  set_menu_board_generation(g_app.board_generation.load());
  init_ogl();
  start_fps_window();
  bool running = raise_run_flag(g_app.render_running);

  pthread_mutex_lock(&frame_mutex);
  while (running) {
    int signalled = wait_for_frame();
    if (signalled && !g_app.render_running.load()) break;
    render_pass(signalled);
    running = g_app.render_running.load() != 0;
  }
  pthread_mutex_unlock(&frame_mutex);

  shutdown_display();
  return 1;
}
