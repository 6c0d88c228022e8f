// Shared by the GPIO tests of both ways to the buttons (register block and
// character device): the two pin sets, the device tree's compatible list as
// a file, and a script of button states that the GPIO thread's poll sleep
// steps through on the test's own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controls/gpio.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/services.h"
#include "tests/support/temp_dir.h"

namespace ctltest {

inline constexpr ButtonPins kDefaultPins{19, 9, 27, 3};
inline constexpr ButtonPins kSecondPins{19, 6, 9, 3};

inline constexpr char kCompat2837[] = "raspberrypi,3-model-b\0brcm,bcm2837\0";
inline constexpr char kCompat2711[] = "raspberrypi,4-model-b\0brcm,bcm2711\0";

// Writes `list` (strings each ended by a zero byte, the list by an empty
// one) as the file "compatible" in dir, as the device tree holds it.
inline void write_compatible(const qvtest::TempDir& dir, const char* list) {
  size_t n = 0;
  while (list[n] || list[n + 1]) ++n;
  dir.write("compatible", std::string(list, n + 1));
}

// The lines of `pressed` held low, every other released.
struct Step {
  std::vector<uint8_t> pressed;
  int polls;
};

// A script of button states, each held for a number of polls; `press`
// applies a state to whatever the GPIO code reads.
struct ButtonScript {
  std::function<void(const std::vector<uint8_t>&)> press;
  std::vector<Step> steps;
  size_t step = 0;
  int left = 0;
  int poll = 1;               // number of the poll about to read the buttons
  int power_off_at_poll = 0;  // 0: never
};

// The script the GPIO thread's poll sleep and power-off (the services
// record's, which take plain functions) step and record while it runs.
inline ButtonScript*& running_script() {
  static ButtonScript* script = nullptr;
  return script;
}

inline void next_poll(int64_t) {
  ButtonScript* s = running_script();
  ++s->poll;
  if (--s->left > 0) return;
  if (++s->step >= s->steps.size()) {
    g_app.gpio_running = 0;
    return;
  }
  s->left = s->steps[s->step].polls;
  s->press(s->steps[s->step].pressed);
}

inline void record_power_off() { running_script()->power_off_at_poll = running_script()->poll; }

// Runs the GPIO thread on this thread from the script's first state until
// the script ends; its poll sleep moves the script on.
inline void run_gpio_thread(ButtonScript& script) {
  script.left = script.steps[0].polls;
  script.press(script.steps[0].pressed);
  running_script() = &script;
  g_services.sleep_ns = next_poll;
  g_services.power_off = record_power_off;
  gpio_thread();
  g_services.sleep_ns = real_sleep_ns;
  g_services.power_off = nullptr;
  running_script() = nullptr;
}

}  // namespace ctltest
