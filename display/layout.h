// Screen layouts: display settings, their setters and the layout results.
#pragma once

#include <atomic>
#include <cstdint>

// Setters: -1 steps to the next value. Input thread (hot keys, menu) or main
// before the threads (settings load).
void set_screen_layout(int32_t value);
void set_orientation(int32_t value);
void set_integer_scale(int32_t menu_value);
void set_filter_mode(int32_t value);
void compute_layout();

// Getters for the settings snapshot.
int32_t get_screen_layout();
int32_t get_orientation();
int32_t get_integer_scale_menu_value();  // 1 when integer scaling is off
int32_t get_filter_mode();

// Orientation as the pixel extraction reads it (0..3; others write nothing).
extern std::atomic<int32_t> extraction_orientation;
