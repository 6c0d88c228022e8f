// quillon_kernel_keys: runs inside the kernel lane's virtual machine after
// the capture checks, statically linked. The viewer's keyboard code finds the
// machine's real keyboard (the PS/2 keyboard of the virtual PC, its driver
// built into the kernel, evdev loaded as a module) in the kernel's input
// device list, grabs it and reads the key records the kernel delivers, while
// the lane script types on it through the monitor's sendkey. Built as a
// 32-bit program it reads them through the kernel's compatibility layer,
// whose records are 16 bytes, not the 24 of a 64-bit program.
//
// Output (serial console): "KEYS-READY" when the keys may come, one
// "ok - ..." or "FAIL - ..." line per check, and "keys: N passed, M failed".
// The menu and the display are not linked: their entry points the keyboard
// code calls (the menu's two, the screenshot request) record what it asks.
#include <linux/input.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "controls/keyboard.h"
#include "controls/menu.h"
#include "core/app_state.h"
#include "display/screenshot.h"

#include "tests/kernel/guest_check.h"

namespace {

using guest::check;
using guest::g_failed;
using guest::g_passed;
using guest::say;

// What the keyboard code asked of the menu: "m<key>" or "h<key>". Written by
// the input thread, read by main after that thread has ended.
std::vector<std::string> g_calls;

std::string joined(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& c : calls) text += (text.empty() ? "" : " ") + c;
  return text;
}

}  // namespace

void menu_key(int32_t key) { g_calls.push_back("m" + std::to_string(key)); }
void hot_key(int32_t key) { g_calls.push_back("h" + std::to_string(key)); }
void screenshot_request() { g_calls.push_back("p"); }

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  say("-- keyboard through the kernel's input events (%zu-bit program, %zu-byte records)", sizeof(void*) * 8,
      sizeof(input_event));
  const int fd = find_keyboard("/proc/bus/input/devices");
  if (!check(fd > 0, "the keyboard is found in the input device list and opened")) {
    say("keys: %d passed, %d failed", g_passed, g_failed);
    return 1;
  }

  std::atomic<bool> ended{false};
  std::thread input([&] {
    input_thread_on(fd, 1);
    ended = true;
  });
  // The grab is in place once the thread has raised its run flag.
  auto start = std::chrono::steady_clock::now();
  while (!g_app.input_running.load() && !ended &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    usleep(10000);
  }
  // The lane script types z x c Down Up Left Right Enter Esc 1 and then
  // Left Ctrl + Esc, which ends the thread.
  say("KEYS-READY");
  start = std::chrono::steady_clock::now();
  while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) usleep(20000);
  const bool ended_by_keys = ended.load();
  if (ended_by_keys) {
    input.join();
  } else {
    g_app.input_running = 0;  // the thread notices within a poll period
    input.join();
  }

  check(ended_by_keys, "Left Ctrl + Esc ends the input thread");
  const std::vector<std::string> want{"m2", "m6", "m5", "m2", "m8", "m4", "m6", "m5", "m0", "h1"};
  check(g_calls == want, "each key pressed once reaches the menu as its action",
        "got \"" + joined(g_calls) + "\", want \"" + joined(want) + "\"");
  check(g_app.keyboard_fd.load() == 0 && g_app.input_running.load() == 0,
        "the device is let go and the run flag cleared");
  say("keys: %d passed, %d failed", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
