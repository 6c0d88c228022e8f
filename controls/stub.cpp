// Placeholder of the controls until the keyboard, GPIO and menu exist: the
// input and GPIO threads only watch their run flags.
#include <time.h>

#include "app/app_state.h"
#include "controls/gpio.h"
#include "controls/keyboard.h"
#include "controls/menu.h"

std::atomic<int32_t> menu_settings[9] = {1, 0, 0, 1, 0, 2, 0, 1, 0};
const int32_t kMenuItemMax[9] = {3, 3, 1, 1, 1, 2, 1, 2, 1};

namespace {
void poll_pause() {
  timespec ts{0, 33333333};
  nanosleep(&ts, nullptr);
}
}  // namespace

int input_thread() {
  g_app.input_running = 1;
  while (g_app.input_running.load()) poll_pause();
  g_app.audio_running = 0;
  g_app.render_running = 0;
  g_app.capture_running = 0;
  return 1;
}

int gpio_setup() { return 0; }
void gpio_release() {}
int read_buttons() { return 0; }
int gpio_thread() {
  g_app.gpio_running = 1;
  while (g_app.gpio_running.load()) poll_pause();
  return 1;
}

void menu_key(int32_t) {}
void hot_key(int32_t) {}
void apply_menu_item() {}
void apply_rate_setting(int32_t, int32_t) {}
void settings_snapshot() {}
