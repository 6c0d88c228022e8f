// The nine settings of the menu in one table, read by the menu, the settings
// file and the overlay alike: for each its largest value, its built-in value,
// whether the settings file keeps it, how it takes effect and where the menu
// panel shows its values. Also the nine values themselves (MenuSettings).
// The index of a row is its place in the menu and in the settings file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// How a setting takes effect; the menu's actions, the settings load and the
// menu's snapshot of the live values switch on it.
enum class SettingKind : uint8_t {
  screen_layout,   // layout 0..3
  orientation,     // orientation 0..3
  integer_scale,   // 0: integer scaling on, 1: off
  frame_rate,      // high_frame_rate, through the capture's rate rule
  fps_display,     // show_fps
  texture_filter,  // filter mode 0 nearest, 1 linear, 2 automatic
  colour_mode,     // 0: RGB565, 1: RGB888, from the next start
  audio_output,    // 0 off, 1 HDMI, 2 analogue jack
  exit,            // 0: save, 1: save and restart
};

// Where a value's label lies in the menu panel artwork: x offset from the
// panel's left edge and width; {0, 0} where a value has no label.
struct MenuSpan {
  int32_t x;
  int32_t width;
};

struct MenuSetting {
  SettingKind kind;
  int32_t max;             // the values run 0..max
  int32_t default_value;   // before any settings file is read
  bool persisted;          // kept in the settings file
  int32_t min_generation;  // boards of a lower generation are not offered the item
  MenuSpan spans[4];       // the label of each value
};

inline constexpr int kMenuItems = 9;
// Rows 0..7 are kept in the settings file, in this order.
inline constexpr int kPersistedItems = 8;

inline constexpr std::array<MenuSetting, kMenuItems> kMenuSettings = {{
    {SettingKind::screen_layout, 3, 1, true, 0, {{160, 78}, {240, 78}, {320, 78}, {400, 78}}},
    {SettingKind::orientation, 3, 0, true, 0, {{160, 78}, {240, 78}, {320, 78}, {400, 78}}},
    {SettingKind::integer_scale, 1, 0, true, 0, {{160, 118}, {278, 118}, {0, 0}, {0, 0}}},
    // Boards of generation 2 and below capture only 30 frames in RGB565.
    {SettingKind::frame_rate, 1, 1, true, 3, {{160, 84}, {278, 84}, {0, 0}, {0, 0}}},
    {SettingKind::fps_display, 1, 0, true, 0, {{160, 84}, {278, 84}, {0, 0}, {0, 0}}},
    {SettingKind::texture_filter, 2, 2, true, 0, {{160, 118}, {278, 118}, {400, 78}, {0, 0}}},
    {SettingKind::colour_mode, 1, 0, true, 3, {{160, 118}, {278, 118}, {0, 0}, {0, 0}}},
    {SettingKind::audio_output, 2, 1, true, 0, {{160, 84}, {278, 84}, {400, 108}, {0, 0}}},
    {SettingKind::exit, 1, 0, false, 0, {{160, 124}, {278, 154}, {0, 0}, {0, 0}}},
}};

// The row of a kind.
constexpr int32_t menu_item_of(SettingKind kind) {
  for (int32_t i = 0; i < kMenuItems; ++i) {
    if (kMenuSettings[i].kind == kind) return i;
  }
  return -1;
}

constexpr int32_t setting_default(SettingKind kind) {
  return kMenuSettings[menu_item_of(kind)].default_value;
}
constexpr int32_t setting_max(SettingKind kind) { return kMenuSettings[menu_item_of(kind)].max; }

// The table's maxima and built-in values by row (MenuItemMax).
inline constexpr std::array<int32_t, kMenuItems> kMenuItemMax = [] {
  std::array<int32_t, kMenuItems> max{};
  for (int i = 0; i < kMenuItems; ++i) max[i] = kMenuSettings[i].max;
  return max;
}();
inline constexpr std::array<int32_t, kMenuItems> kMenuDefaults = [] {
  std::array<int32_t, kMenuItems> values{};
  for (int i = 0; i < kMenuItems; ++i) values[i] = kMenuSettings[i].default_value;
  return values;
}();

// The nine values the menu shows and edits (MenuSettings). Written by the
// input and GPIO threads (the menu) and by main's settings load; read by the
// settings save and by the render loop for the menu time-out.
extern std::atomic<int32_t> menu_settings[kMenuItems];

// The overlay's own copy of the menu state; written by menu_show (input or
// GPIO thread, render loop on a time-out), read by the render thread.
struct MenuStateCopy {
  std::atomic<int32_t> open{0};
  std::atomic<int32_t> item{0};
  std::atomic<int32_t> value{0};
  std::atomic<int32_t> settings[kMenuItems] = {};
};
extern MenuStateCopy g_menu_state_copy;

// Hands the menu state to the overlay, which copies the nine settings.
void menu_show(int32_t open, int32_t item, int32_t value, const std::atomic<int32_t>* settings);
