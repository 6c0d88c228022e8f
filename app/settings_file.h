// Settings file "rpi_quillon_view.sav": the eight persistent menu settings,
// tied to one Pi by its CPU serial.
#pragma once

#include <cstdint>

// Main, before the threads: reads the file when allowed, then applies the
// settings. Always applies.
void settings_load(bool allow_file);

// Menu exit item: writes the file when something differs from the saved copy.
void settings_save();

constexpr int kSettingsFileBytes = 64;
constexpr char kSettingsFileName[] = "rpi_quillon_view.sav";
