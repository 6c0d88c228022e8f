// Settings file "rpi_quillon_view.sav": the eight persistent menu settings,
// tied to one Pi by its CPU serial.
#pragma once

#include <cstdint>

// Main, before the threads: reads the file when allowed, then applies the
// settings. Always applies.
void settings_load(bool allow_file);

// Menu exit item: writes the file when something differs from the saved copy.
// A write that fails prints one line on standard error with the file and the
// reason; the saved copy then stays as it was, so the next save tries again.
void settings_save();

constexpr int kSettingsFileBytes = 64;
constexpr char kSettingsFileName[] = "rpi_quillon_view.sav";
