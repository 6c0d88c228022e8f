// The on-screen menu: navigation keys from the keyboard and the GPIO
// buttons, the hot keys, and the actions that apply a menu value to the
// display, the capture rate and the audio output. The input thread and the
// GPIO thread call in here concurrently without a lock; every field is a
// single atomic word written whole.
#include "controls/menu.h"

#include "capture/capture_state.h"
#include "capture/mode_word.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "display/layout.h"

namespace {

constexpr int32_t kMenuTimeoutFrames = 300;
constexpr int32_t kExitItem = menu_item_of(SettingKind::exit);

void show(int32_t open) { menu_show(open, g_app.menu_item.load(), g_app.menu_value.load(), menu_settings); }

// Boards of a lower generation than an item asks for are not offered it (the
// 30-frame RGB565 boards: no frame rate, no colour mode).
bool item_hidden(int32_t item) {
  return item >= 0 && item < kMenuItems && g_app.board_generation.load() < kMenuSettings[item].min_generation;
}

void open_menu(int32_t item, int32_t value, bool keep_cursor) {
  g_app.menu_open = 1;
  if (!keep_cursor) {
    g_app.menu_item = item;
    g_app.menu_value = value;
  }
  g_app.menu_timeout = kMenuTimeoutFrames;
  settings_snapshot();
  show(1);
}

void key_closed(int32_t key) {
  switch (key) {
    case 0: open_menu(0, 0, true); break;
    case 2: open_menu(0, 0, false); break;
    case 8: open_menu(kExitItem, 0, false); break;
    case 6:
      set_screen_layout(-1);
      compute_layout();
      apply_rate_setting(0, 0);
      break;
    case 5: set_orientation(-1); break;
    default: break;
  }
}

void move_cursor(int32_t step) {
  g_app.menu_timeout = kMenuTimeoutFrames;
  const int32_t item = g_app.menu_item.load();
  const int32_t edge = step > 0 ? kExitItem : 0;
  if (item == edge || item < 0 || item > kExitItem) {
    g_app.menu_open = 0;
    g_app.menu_item = edge;
    g_app.menu_value = menu_settings[edge].load();
    show(0);
    return;
  }
  int32_t next = item + step;
  if (item_hidden(next)) next += step;
  g_app.menu_item = next;
  g_app.menu_value = menu_settings[next].load();
  show(1);
}

void step_value(int32_t step) {
  g_app.menu_timeout = kMenuTimeoutFrames;
  const int32_t item = g_app.menu_item.load();
  if (item < 0 || item > kExitItem) return;
  const int32_t max = kMenuItemMax[item];
  const int32_t value = g_app.menu_value.load();
  int32_t next;
  if (step > 0) {
    next = value < max ? value + 1 : 0;
  } else {
    next = value > 0 ? value - 1 : max;
  }
  // A value outside the item's range (none should exist) wraps like the end.
  if (next < 0 || next > max) next = 0;
  g_app.menu_value = next;
  menu_settings[item] = next;
  menu_show(1, item, next, menu_settings);
  apply_menu_item();
}

void enter_open() {
  if (g_app.menu_item.load() != kExitItem) return;
  g_app.menu_open = 0;
  service_save_settings();
  menu_show(0, kExitItem, g_app.menu_value.load(), menu_settings);
  if (g_app.menu_value.load() == 1) end_run_for_restart();
}

void key_open(int32_t key) {
  switch (key) {
    case 0:
      g_app.menu_open = 0;
      g_app.menu_timeout = 0;
      show(0);
      break;
    case 2: move_cursor(1); break;
    case 8: move_cursor(-1); break;
    case 6: step_value(1); break;
    case 4: step_value(-1); break;
    case 5: enter_open(); break;
    default: break;
  }
}

}  // namespace

void menu_key(int32_t key) {
  if (g_app.menu_open.load()) {
    key_open(key);
  } else {
    key_closed(key);
  }
}

void apply_menu_item() {
  const int32_t v = g_app.menu_value.load();
  const int32_t item = g_app.menu_item.load();
  if (item < 0 || item >= kMenuItems) return;
  switch (kMenuSettings[item].kind) {
    case SettingKind::screen_layout:
      set_screen_layout(v);
      compute_layout();
      apply_rate_setting(0, 0);
      break;
    case SettingKind::orientation: set_orientation(v); break;
    case SettingKind::integer_scale:
      set_integer_scale(v);
      compute_layout();
      break;
    case SettingKind::frame_rate: apply_rate_setting(v, 1); break;
    case SettingKind::fps_display: g_app.show_fps = v != 0 ? 1 : 0; break;
    case SettingKind::texture_filter: set_filter_mode(v); break;
    case SettingKind::colour_mode:
      // Takes effect at the next start; the menu shows a restart hint while
      // the running capture mode differs.
      colour_mode = colour_mode_of(v);
      set_restart_note(decode_mode.load() != colour_mode.load() ? 1 : 0);
      break;
    case SettingKind::audio_output:
      audio_output = v;
      if (v != 0) service_switch_audio_output(v);
      break;
    case SettingKind::exit: break;
  }
}

void hot_key(int32_t key) {
  switch (key) {
    case 1:
      set_screen_layout(-1);
      compute_layout();
      apply_rate_setting(0, 0);
      break;
    case 2: set_orientation(-1); break;
    case 3:
      set_integer_scale(-1);
      compute_layout();
      break;
    case 4: apply_rate_setting(-1, 1); break;
    case 5: g_app.show_fps = g_app.show_fps.load() ? 0 : 1; break;
    case 6: set_filter_mode(-1); break;
    default: break;
  }
}

// Input or GPIO thread (menu, hot keys). The rate-code rule decides the
// capture rate from the layout, the frame-rate setting and the running
// capture mode; a changed code is handed to the capture while it streams.
void apply_rate_setting(int32_t value, int32_t set) {
  if (set == 1) {
    if (value == -1) {
      g_app.high_frame_rate = g_app.high_frame_rate.load() ? 0 : 1;
    } else {
      g_app.high_frame_rate = value;
    }
  }
  int32_t limit = g_app.high_frame_rate.load() ? 0 : 1;
  const uint8_t code =
      rate_code_for(get_screen_layout(), g_app.high_frame_rate.load(), decode_mode.load(), &limit);
  g_app.limit_30fps = limit;
  service_change_rate(code);
}

void settings_snapshot() {
  for (int32_t i = 0; i < kMenuItems; ++i) {
    switch (kMenuSettings[i].kind) {
      case SettingKind::screen_layout: menu_settings[i] = get_screen_layout(); break;
      case SettingKind::orientation: menu_settings[i] = get_orientation(); break;
      case SettingKind::integer_scale: menu_settings[i] = get_integer_scale_menu_value(); break;
      case SettingKind::frame_rate: menu_settings[i] = g_app.high_frame_rate.load() ? 1 : 0; break;
      case SettingKind::fps_display: menu_settings[i] = g_app.show_fps.load() ? 1 : 0; break;
      case SettingKind::texture_filter: menu_settings[i] = get_filter_mode(); break;
      case SettingKind::colour_mode: menu_settings[i] = colour_menu_value(colour_mode.load()); break;
      case SettingKind::audio_output: menu_settings[i] = audio_output.load(); break;
      case SettingKind::exit: break;  // the exit item keeps its value
    }
  }
}
