// Process-wide state of the viewer that every subsystem shares: the run
// flags and menu fields of AppState and the two condition/mutex pairs. Each
// word says who writes it; the run flags change only through the operations
// of core/run_flags.h.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct AppState {
  std::atomic<int32_t> board_generation{0};   // board_identify, "-pi_grade"
  std::atomic<int32_t> render_running{0};     // render loop sets after display set-up
  std::atomic<int32_t> menu_open{0};          // menu; render loop (time-out)
  std::atomic<int32_t> menu_timeout{0};       // menu sets 300; render loop counts down
  std::atomic<int32_t> menu_value{0};         // menu
  std::atomic<int32_t> menu_item{0};          // menu
  std::atomic<int32_t> frame_counter{0};      // render loop; capture loop zeroes
  std::atomic<int32_t> show_fps{0};           // menu, settings load
  std::atomic<int32_t> fps_frames{0};         // render loop
  std::atomic<int32_t> limit_30fps{0};        // "-fps30", rate-code rule
  std::atomic<int32_t> capture_running{0};    // capture loop sets when streaming
  std::atomic<int32_t> input_running{0};      // input thread sets at its start
  std::atomic<int32_t> gpio_running{0};       // GPIO thread sets at its start
  std::atomic<int32_t> audio_running{0};      // audio thread sets after renderer set-up
  std::atomic<int32_t> high_frame_rate{0};    // menu, settings load
  std::atomic<int32_t> restart_requested{0};  // main clears, menu exit item sets
  std::atomic<int32_t> keyboard_fd{0};        // input thread
};

extern AppState g_app;

// Created by main for every program run; signalled without holding the
// mutex by the frame decoder, main and the shutdown sequences.
extern pthread_mutex_t frame_mutex;
extern pthread_cond_t frame_cond;
extern pthread_mutex_t audio_mutex;
extern pthread_cond_t audio_cond;
