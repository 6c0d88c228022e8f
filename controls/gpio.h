// GPIO push-buttons: set-up, release, reading and the GPIO thread.
#pragma once

#include <cstdint>

// Main: maps the register block and configures the button pins. 1 on
// success, 0 on failure (buttons then read as not pressed).
int gpio_setup();
void gpio_release();

// 0 nothing pressed (or no mapping), 1 menu, 2 select, 3 enter, 4 power,
// -1 all four lines low.
int read_buttons();

// Thread entry.
int gpio_thread();
