// On-screen overlays and the small pieces of state other subsystems hand to
// the display for them.
#pragma once

#include <atomic>
#include <cstdint>

// Input thread (menu) and render loop (time-out): hands the menu state to the
// overlay, which copies the nine settings.
void menu_show(int32_t open, int32_t item, int32_t value, const std::atomic<int32_t>* settings);

void set_device_waiting(int32_t flag);       // main, capture loop
void set_restart_note(int32_t flag);         // main, menu
void set_menu_board_generation(int32_t generation);  // render loop
