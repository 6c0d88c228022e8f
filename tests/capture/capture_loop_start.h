// Shared by the capture-loop tests: the state main leaves before it starts
// the capture loop (the other threads running, 16-bit colour, 512-byte
// packets, the first layout), with the loop's pauses not taken.
#pragma once

#include <cstdint>

#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"

namespace qvtest {

inline void no_sleep(int64_t) {}

inline void set_capture_loop_start_state() {
  g_run_stopping = 0;
  // The other threads are up; the loop raises its own flag once it streams.
  g_app.render_running = 1;
  g_app.audio_running = 1;
  g_app.input_running = 1;
  g_app.capture_running = 0;
  g_app.high_frame_rate = 1;
  colour_mode = 1;
  usb_packet_size = 512;
  g_display_settings.screen_layout = 1;
  g_services.sleep_ns = no_sleep;
}

}  // namespace qvtest
