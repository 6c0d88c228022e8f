// Screen layouts: the setters of the display settings (core/display_settings.h)
// and the layout results computed from them and the display size.
#pragma once

#include <cstdint>

// Setters: -1 steps to the next value. Input or GPIO thread (hot keys,
// menu) or main before the threads (settings load).
void set_screen_layout(int32_t value);
void set_orientation(int32_t value);
void set_integer_scale(int32_t menu_value);
void set_filter_mode(int32_t value);
void compute_layout();
