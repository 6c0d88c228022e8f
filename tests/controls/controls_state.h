// Shared set-up of the controls tests: a known menu, display and capture
// state, and a recorder in place of the capture's run-time rate change (the
// services record's).
#pragma once

#include <atomic>
#include <cstdint>

#include "capture/capture_state.h"
#include "controls/menu.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "display/layout.h"

namespace ctltest {

inline std::atomic<int> g_rate_calls{0};
inline std::atomic<int> g_last_rate_code{-1};

inline void record_rate(uint8_t code) {
  g_last_rate_code = code;
  ++g_rate_calls;
}

// What the controls can change, read back in one record.
struct Observed {
  int32_t open, item, value, layout, orientation, scale_menu, filter, hfr, show_fps;
};

inline Observed observe() {
  return Observed{g_app.menu_open.load(),  g_app.menu_item.load(),
                  g_app.menu_value.load(), get_screen_layout(),
                  get_orientation(),       get_integer_scale_menu_value(),
                  get_filter_mode(),       g_app.high_frame_rate.load(),
                  g_app.show_fps.load()};
}

// Menu closed at item 4, layout 1, orientation 0, integer scaling on,
// filter 2, 30 frames, no frame-rate display, a generation-4 board.
inline void reset_state() {
  g_run_stopping = 0;
  g_app.board_generation = 4;
  g_app.menu_open = 0;
  g_app.menu_item = 4;
  g_app.menu_value = 0;
  g_app.menu_timeout = 5;
  g_app.show_fps = 0;
  g_app.high_frame_rate = 0;
  g_app.limit_30fps = 0;
  g_app.restart_requested = 0;
  g_app.input_running = 0;
  g_app.gpio_running = 0;
  g_app.keyboard_fd = 0;
  for (int i = 0; i < 9; ++i) menu_settings[i] = kMenuDefaults[i];
  set_screen_layout(1);
  set_orientation(0);
  set_integer_scale(0);
  set_filter_mode(2);
  colour_mode = 1;
  audio_output = 1;
  decode_mode = 1;
  g_services.change_rate = record_rate;
  g_rate_calls = 0;
  g_last_rate_code = -1;
}

}  // namespace ctltest
