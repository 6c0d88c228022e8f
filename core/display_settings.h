// The part of the display's state that other subsystems write or read: the
// four display settings, the orientation the pixel extraction turns the
// pictures by, the start-up flag, the restart note and the colour mode the
// pictures come in. The display's own record (display/display_state.h) keeps
// the rest. Each word says who writes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/menu_settings.h"

struct DisplaySettings {
  // Settings: written by the display's setters (display/layout.h) on the
  // input or GPIO thread (hot keys, menu) or on main before the threads
  // (settings load); read by the layout computation, the capture's rate rule
  // and the menu's snapshot.
  std::atomic<int32_t> screen_layout{setting_default(SettingKind::screen_layout)};
  std::atomic<int32_t> orientation{setting_default(SettingKind::orientation)};
  // 1 when integer scaling is on (menu value 0).
  std::atomic<int32_t> integer_scale{setting_default(SettingKind::integer_scale) == 0 ? 1 : 0};
  std::atomic<int32_t> filter_mode{setting_default(SettingKind::texture_filter)};

  std::atomic<int32_t> shown_colour_mode{1};  // capture loop; render loop reads
  std::atomic<int32_t> device_waiting{1};     // main, capture loop; render loop reads
  std::atomic<int32_t> restart_note{0};       // main, menu; overlay reads
};

extern DisplaySettings g_display_settings;

// Orientation as the pixel extraction reads it (0..3; others write nothing);
// written by set_orientation.
extern std::atomic<int32_t> extraction_orientation;

inline int32_t get_screen_layout() { return g_display_settings.screen_layout.load(); }
inline int32_t get_orientation() { return g_display_settings.orientation.load(); }
// The menu's scaling value: 1 when integer scaling is off.
inline int32_t get_integer_scale_menu_value() { return g_display_settings.integer_scale.load() == 1 ? 0 : 1; }
inline int32_t get_filter_mode() { return g_display_settings.filter_mode.load(); }

inline void set_device_waiting(int32_t flag) {
  g_display_settings.device_waiting = flag;
}  // main, capture loop
inline void set_restart_note(int32_t flag) { g_display_settings.restart_note = flag; }  // main, menu
// Capture loop: the capture mode chosen for this run (1 or 3).
inline void set_shown_colour_mode(int32_t mode) { g_display_settings.shown_colour_mode = mode; }
