// Process-wide state of the viewer that every subsystem shares: the run
// flags and menu fields of AppState, the two condition/mutex pairs, the
// option values and the board's identity. Each word says who writes it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct AppState {
  std::atomic<int32_t> board_generation{0};  // board_identify, "-pi_grade"
  std::atomic<int32_t> render_running{0};    // render loop sets after display set-up
  std::atomic<int32_t> menu_open{0};         // menu; render loop (time-out)
  std::atomic<int32_t> menu_timeout{0};      // menu sets 300; render loop counts down
  std::atomic<int32_t> menu_value{0};        // menu
  std::atomic<int32_t> menu_item{0};         // menu
  std::atomic<int32_t> frame_counter{0};     // render loop; capture loop zeroes
  std::atomic<int32_t> show_fps{0};          // menu, settings load
  std::atomic<int32_t> fps_frames{0};        // render loop
  std::atomic<int32_t> limit_30fps{0};       // "-fps30", rate-code rule
  std::atomic<int32_t> capture_running{0};   // capture loop sets when streaming
  std::atomic<int32_t> input_running{0};     // input thread sets at its start
  std::atomic<int32_t> gpio_running{0};      // GPIO thread sets at its start
  std::atomic<int32_t> audio_running{0};     // audio thread sets after renderer set-up
  std::atomic<int32_t> high_frame_rate{0};   // menu, settings load
  std::atomic<int32_t> restart_requested{0}; // main clears, menu exit item sets
  std::atomic<int32_t> keyboard_fd{0};       // input thread
};

extern AppState g_app;

// Created by main for every program run; signalled without holding the
// mutex by the frame decoder, main and the shutdown sequences.
extern pthread_mutex_t frame_mutex;
extern pthread_cond_t frame_cond;
extern pthread_mutex_t audio_mutex;
extern pthread_cond_t audio_cond;

// Option values (command line, then the settings file).
extern std::atomic<int32_t> colour_mode;      // 1 RGB565, 3 RGB888
extern std::atomic<int32_t> usb_packet_size;  // 512 or 1024
extern std::atomic<int32_t> sample_rate;      // 30001..34999, default 32500
extern std::atomic<int32_t> audio_output;     // 0 off, 1 HDMI, 2 analogue jack

struct ButtonPins {
  uint8_t menu;
  uint8_t select;
  uint8_t enter;
  uint8_t power;
};
// Written by the option parser on main before the threads exist; read by the
// GPIO set-up on main.
extern ButtonPins g_button_pins;

// Board identification; written on main before the threads exist.
extern std::atomic<uint32_t> cpu_serial;

// Working directory at start-up, where the settings file lives.
constexpr int kStartDirSize = 1022;
extern char start_dir[kStartDirSize];

// Set by main's orderly stop and by the shutdown sequences before they clear
// the run flags; cleared by main at the start of each run. A thread raises
// its run flag through raise_run_flag, so that a stop requested while it was
// still in its set-up is not lost: the flag is then cleared again and the
// thread ends at its first check.
extern std::atomic<int32_t> g_run_stopping;

inline bool raise_run_flag(std::atomic<int32_t>& flag) {
  flag = 1;
  if (g_run_stopping.load()) {
    flag = 0;
    return false;
  }
  return true;
}
