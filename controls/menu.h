// The on-screen menu, the hot keys and the actions behind them. The nine
// settings, their table and their values are core/menu_settings.h; the
// menu's calls up into the program (settings save, rate change, audio output
// switch) go through the services record (core/services.h).
#pragma once

#include <cstdint>

#include "core/menu_settings.h"

// Input thread and GPIO thread: 0 toggle/close, 2 down, 4 left, 5 enter,
// 6 right, 8 up.
void menu_key(int32_t key);

// Keyboard hot keys 1..6, only while the menu is closed.
void hot_key(int32_t key);

// Applies the value of the menu's current item (g_app.menu_item and
// menu_value) as its kind in the settings table says.
void apply_menu_item();
// The capture rate rule for the current layout, with the high-frame-rate
// setting set to value (set 1; -1 toggles) or as it is (set 0); the code it
// gives goes to the services' rate change.
void apply_rate_setting(int32_t value, int32_t set);
// Copies the live settings into menu_settings.
void settings_snapshot();
