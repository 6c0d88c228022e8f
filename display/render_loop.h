// The render loop thread and what the capture side hands to it.
#pragma once

#include <cstdint>

// Thread entry.
int render_loop();

// Capture loop: the capture mode chosen for this run (1 or 3).
void set_shown_colour_mode(int32_t mode);
void set_fps_value(int32_t value);
