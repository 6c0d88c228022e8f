// Option values (the command line, then the settings file) and the board's
// identity, written on main before the threads exist unless a word says
// otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/menu_settings.h"

// 1 RGB565, 3 RGB888; the menu's colour item writes it for the next start.
extern std::atomic<int32_t> colour_mode;
extern std::atomic<int32_t> usb_packet_size;  // 512 or 1024
extern std::atomic<int32_t> sample_rate;      // 30001..34999, default 32500
// 0 off, 1 HDMI, 2 analogue jack; the menu's audio item writes it.
extern std::atomic<int32_t> audio_output;

// colour_mode for the menu's colour value and back.
constexpr int32_t colour_mode_of(int32_t menu_value) { return menu_value != 0 ? 3 : 1; }
constexpr int32_t colour_menu_value(int32_t mode) { return mode != 1 ? 1 : 0; }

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
