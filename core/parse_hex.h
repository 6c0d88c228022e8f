// Hexadecimal numbers in the kernel's text files (/proc/cmdline,
// /proc/cpuinfo), read by the board identification and the GPIO set-up.
#pragma once

#include <cstdint>

// Hexadecimal value of text; with skip_to_x the digits start after the first
// 'x' or 'X'. Non-digit characters above 0x20 are skipped; the first
// character at or below 0x20 ends the value.
uint32_t parse_hex(const char* text, bool skip_to_x);
