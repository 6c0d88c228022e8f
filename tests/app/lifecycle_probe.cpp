// The viewer's own main with test hooks in front, for the lifecycle tests:
//   lifecycle_probe [--scale NS_PER_SECOND] [--stuck THREAD]
//                   [--quit-after MS] [--restart-once] -- VIEWER ARGS...
// --stuck makes one thread (input, gpio, capture, render, audio) ignore its
// run flag; --quit-after replaces the keyboard with an input thread that
// ends the run after MS milliseconds; --restart-once makes the first run's
// input thread request a restart before it ends.
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/lifecycle.h"
#include "app/thread_set.h"

namespace {

int g_quit_after_ms = -1;
bool g_restart_once = false;
std::atomic<int> g_runs{0};

void pause_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

int stuck_body() {
  for (;;) pause_ms(1000);
}

int scripted_input() {
  g_app.input_running = 1;
  const int run = ++g_runs;
  for (int waited = 0; g_app.input_running.load() && waited < g_quit_after_ms; waited += 10) pause_ms(10);
  if (g_restart_once && run == 1) g_app.restart_requested = 1;
  g_app.audio_running = 0;
  g_app.render_running = 0;
  g_app.capture_running = 0;
  return 1;
}

void make_stuck(const char* name) {
  ThreadBody* slot = nullptr;
  if (!strcmp(name, "input")) slot = &g_thread_bodies.input;
  if (!strcmp(name, "gpio")) slot = &g_thread_bodies.gpio;
  if (!strcmp(name, "capture")) slot = &g_thread_bodies.capture;
  if (!strcmp(name, "render")) slot = &g_thread_bodies.render;
  if (!strcmp(name, "audio")) slot = &g_thread_bodies.audio;
  if (slot) *slot = stuck_body;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> viewer_args{argv[0]};
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    const std::string opt = argv[i];
    if (opt == "--scale" && i + 1 < argc) g_lifecycle.ns_per_second = atoll(argv[++i]);
    if (opt == "--stuck" && i + 1 < argc) make_stuck(argv[++i]);
    if (opt == "--quit-after" && i + 1 < argc) {
      g_quit_after_ms = atoi(argv[++i]);
      g_thread_bodies.input = scripted_input;
    }
    if (opt == "--restart-once") g_restart_once = true;
  }
  for (++i; i < argc; ++i) viewer_args.push_back(argv[i]);
  return app_run(static_cast<int>(viewer_args.size()), viewer_args.data());
}
