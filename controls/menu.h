// The on-screen menu, the hot keys and the actions behind them.
#pragma once

#include <atomic>
#include <cstdint>

// The nine values the menu shows and edits; entries 0..7 are persisted.
// Written by the input and GPIO threads (and main's settings load), read by
// the render loop for the menu time-out.
extern std::atomic<int32_t> menu_settings[9];
extern const int32_t kMenuItemMax[9];

// Values of the nine entries before any settings file is read.
extern const int32_t kMenuDefaults[9];

// Input thread and GPIO thread: 0 toggle/close, 2 down, 4 left, 5 enter,
// 6 right, 8 up.
void menu_key(int32_t key);

// Keyboard hot keys 1..6, only while the menu is closed.
void hot_key(int32_t key);

void apply_menu_item();
void apply_rate_setting(int32_t value, int32_t set);
void settings_snapshot();

// The capture's run-time rate change that apply_rate_setting ends with.
// Defaults to change_rate_code; tests put a recorder here so the menu can be
// driven without a board. Set before the threads start.
using RateChangeFn = void (*)(uint8_t code);
extern std::atomic<RateChangeFn> g_rate_change;
