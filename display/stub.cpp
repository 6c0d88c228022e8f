// Placeholder of the display until EGL and the layouts exist: the render
// loop only watches its run flag.
#include <pthread.h>
#include <time.h>

#include "app/app_state.h"
#include "display/layout.h"
#include "display/overlays.h"
#include "display/render_loop.h"

// Keeps the display settings in atomics so that setters and getters work without a picture being
// drawn. Setters take a value or -1 to step to the next one, and the orientation is also copied to
// a variable visible outside this file.
std::atomic<int32_t> extraction_orientation{0};

namespace {
std::atomic<int32_t> g_layout{1}, g_orientation{0}, g_integer_scale{1}, g_filter{2};
std::atomic<int32_t> g_device_waiting{1}, g_restart_note{0};
}  // namespace

// Only the -1 step wraps, so layout 3 goes to 0; other values are stored unchecked.
void set_screen_layout(int32_t v) { g_layout = v == -1 ? (g_layout + 1) % 4 : v; }
void set_orientation(int32_t v) {
  g_orientation = v == -1 ? (g_orientation + 1) % 4 : v;
  extraction_orientation = g_orientation.load();
}
// The menu value is inverted: 0 stores 1 (on), and the getter turns that back into 0.
void set_integer_scale(int32_t v) { g_integer_scale = v == -1 ? !g_integer_scale : (v == 0); }
void set_filter_mode(int32_t v) { g_filter = v == -1 ? (g_filter + 1) % 3 : v; }
void compute_layout() {}
int32_t get_screen_layout() { return g_layout; }
int32_t get_orientation() { return g_orientation; }
int32_t get_integer_scale_menu_value() { return g_integer_scale ? 0 : 1; }
int32_t get_filter_mode() { return g_filter; }

void menu_show(int32_t, int32_t, int32_t, const std::atomic<int32_t>*) {}
void set_device_waiting(int32_t flag) { g_device_waiting = flag; }
void set_restart_note(int32_t flag) { g_restart_note = flag; }
void set_menu_board_generation(int32_t) {}
void set_shown_colour_mode(int32_t) {}
void set_fps_value(int32_t) {}

int render_loop() {
  raise_run_flag(g_app.render_running);
  while (g_app.render_running.load()) {
    // Sleeping about 33 ms per pass bounds how late a cleared run flag is noticed.
    timespec ts{0, 33333333};
    nanosleep(&ts, nullptr);
  }
  return 1;
}
