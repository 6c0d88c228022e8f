// The button lines through the kernel's GPIO character device (line
// interface v2): finding the SoC's GPIO controller, requesting the four
// lines as inputs with pull-ups, and reading them in one call.
#pragma once

#include <cstdint>

// 1 when label is the GPIO controller of a Raspberry Pi processor whose line
// offsets are the BCM GPIO numbers of the header (see the list in
// gpio_chardev.cpp).
int gpio_chip_label_is_soc(const char* label);

enum class GpioLines {
  granted,          // *line_fd holds the request
  no_chip,          // no such controller among the chips: try the register map
  no_v2_interface,  // the kernel predates the v2 line interface: likewise
  refused,          // the chip is there but its lines cannot be had; one line printed
};

// Main: searches gpio_chip_root() for gpiochipN entries in number order and
// requests pins[0..3] (menu, select, enter, power) on the first chip whose
// label is a SoC controller's, as inputs with pull-up bias. The chip's own
// descriptor is closed again; the request keeps the lines.
GpioLines gpio_lines_request(const uint8_t pins[4], int* line_fd);

// Main and the GPIO thread: the levels of the four lines in one read, bit i
// for pins[i] (1: high, released). 1 on success.
int gpio_lines_read(int line_fd, uint32_t* levels);

// Main, after the GPIO thread has ended: gives the lines back.
void gpio_lines_release(int line_fd);
