// Board identification: which Raspberry Pi the viewer runs on and its CPU
// serial number, from the kernel command line and /proc/cpuinfo.
#pragma once

#include <cstdint>

// Reads "/proc/cmdline" and "/proc/cpuinfo", prints the board line and sets
// board_generation and cpu_serial. Runs on main before the threads.
void board_identify();

// The same with the two files given, so tests can feed fixtures.
void board_identify_from(const char* cmdline_path, const char* cpuinfo_path);

// The same on the files' texts (nullptr: that file is missing). A text
// counts up to its first NUL and at most 4095 bytes, as read from a file.
void board_identify_text(const char* cmdline, const char* cpuinfo);

// Hexadecimal value of text; with skip_to_x the digits start after the first
// 'x' or 'X'. Non-digit characters above 0x20 are skipped; the first
// character at or below 0x20 ends the value.
uint32_t parse_hex(const char* text, bool skip_to_x);

// Generation index for a revision number; keeps `generation` where no rule
// applies.
int32_t classify_revision(uint32_t rev, int32_t generation);

// Model name shown for a generation index 0..4.
const char* model_name(int32_t generation);
