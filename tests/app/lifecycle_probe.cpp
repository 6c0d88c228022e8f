// The viewer's own main with test hooks in front, for the lifecycle tests:
//   lifecycle_probe [--scale NS_PER_SECOND] [--stuck THREAD]
//                   [--quit-after MS] [--restart-once] [--slow-exit MS]
//                   [--late-render MS] [--usbfs-root DIR] [--save-each-run]
//                   [--hold-audio-teardown] [--fake-kms] -- VIEWER ARGS...
// --stuck makes one thread (input, gpio, capture, render, audio) ignore its
// run flag; --quit-after replaces the keyboard with an input thread that
// ends the run after MS milliseconds; --restart-once makes the first run's
// input thread request a restart before it ends; --slow-exit makes every
// thread spend MS milliseconds in its exit after its body has returned (where
// the libraries free their per-thread state) and ends the process with
// status 3 if a thread of a run was still exiting when the next run started
// or the process exit began; --late-render makes the render thread's body
// return MS milliseconds after its loop has ended, as a slow display
// teardown does; --usbfs-root makes the device search walk DIR (a folder of
// the test's) instead of the machine's usbfs; --save-each-run makes the
// scripted input thread step the orientation (hot key 2) and confirm the
// menu's exit item with value 0 before its run ends; --hold-audio-teardown
// makes the sound renderer's release never return, as a renderer stuck in
// its teardown; --fake-kms shows pictures on a fake KMS display first, whose
// calls are printed ("fake drm: ...").
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "app/thread_set.h"
#include "capusb/usbfs_seam.h"
#include "controls/menu.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "platform/linux/display_standin.h"
#include "platform/testing/audio_render_control.h"
#include "tests/support/fake_drm.h"

namespace {

int g_quit_after_ms = -1;
bool g_restart_once = false;
bool g_save_each_run = false;
std::string g_usbfs_root;
std::string g_usbfs_absent;
std::atomic<int> g_runs{0};

void pause_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// --slow-exit. Runs are told apart by the order of body starts: main
// starts all five threads of a run before it waits for any.
int g_slow_exit_ms = 0;
constexpr int kRunsTracked = 4;
std::atomic<int> g_bodies_started{0};
std::atomic<int> g_exiting[kRunsTracked];  // bodies returned, exit not done
std::atomic<bool> g_overlap{false};
ThreadBodies g_inner;

// Destroyed in the thread's exit, before the libraries' per-thread state.
struct SlowExit {
  int run = -1;
  ~SlowExit() {
    if (run < 0) return;
    pause_ms(g_slow_exit_ms);
    --g_exiting[run];
  }
};
thread_local SlowExit t_slow_exit;

template <ThreadBody ThreadBodies::*member>
int slow_exit_body() {
  int run = g_bodies_started++ / kThreadCount;
  if (run >= kRunsTracked) run = kRunsTracked - 1;
  if (run > 0 && g_exiting[run - 1].load() > 0) g_overlap = true;
  const int result = (g_inner.*member)();
  ++g_exiting[run];
  t_slow_exit.run = run;
  return result;
}

void check_no_thread_exiting() {
  bool exiting = g_overlap.load();
  for (const auto& count : g_exiting) exiting = exiting || count.load() > 0;
  if (!exiting) return;
  fputs("lifecycle_probe: a thread was still exiting\n", stdout);
  fflush(stdout);
  _exit(3);
}

void slow_down_exits() {
  g_inner = g_thread_bodies;
  g_thread_bodies.input = slow_exit_body<&ThreadBodies::input>;
  g_thread_bodies.gpio = slow_exit_body<&ThreadBodies::gpio>;
  g_thread_bodies.capture = slow_exit_body<&ThreadBodies::capture>;
  g_thread_bodies.render = slow_exit_body<&ThreadBodies::render>;
  g_thread_bodies.audio = slow_exit_body<&ThreadBodies::audio>;
  atexit(check_no_thread_exiting);
}

int g_late_render_ms = 0;
ThreadBody g_render_inner;

int late_render() {
  const int result = g_render_inner();
  pause_ms(g_late_render_ms);
  return result;
}

int stuck_body() {
  for (;;) pause_ms(1000);
}

int scripted_input() {
  g_app.input_running = 1;
  const int run = ++g_runs;
  for (int waited = 0; g_app.input_running.load() && waited < g_quit_after_ms; waited += 10) pause_ms(10);
  if (g_save_each_run) {
    hot_key(2);
    menu_key(8);  // opens at the exit item, value 0
    menu_key(5);  // saves and closes
  }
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
  // A test program: without an X display it draws offscreen, never on a
  // KMS display of the machine.
  standin_default_to_offscreen();
  std::vector<char*> viewer_args{argv[0]};
  bool fake_kms = false;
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
    if (opt == "--slow-exit" && i + 1 < argc) g_slow_exit_ms = atoi(argv[++i]);
    if (opt == "--late-render" && i + 1 < argc) g_late_render_ms = atoi(argv[++i]);
    if (opt == "--usbfs-root" && i + 1 < argc) g_usbfs_root = argv[++i];
    if (opt == "--save-each-run") g_save_each_run = true;
    if (opt == "--hold-audio-teardown") audio_render_hold_teardown(true);
    if (opt == "--fake-kms") fake_kms = true;
  }
  // A display taken whole through the KMS back end (a fake device that
  // prints what is done to it), pictures shown: every end of the process
  // must give it back to the console.
  static fakedrm::FakeDrm* fake = nullptr;
  if (fake_kms) {
    fake = new fakedrm::FakeDrm;
    fake->echo = true;
    if (!fakedrm::show_pictures(fake)) return 95;
  }
  if (!g_usbfs_root.empty()) {
    g_usbfs_absent = g_usbfs_root + "/absent";
    usbfs_set_roots(g_usbfs_root.c_str(), g_usbfs_absent.c_str());
  }
  if (g_late_render_ms > 0) {
    g_render_inner = g_thread_bodies.render;
    g_thread_bodies.render = late_render;
  }
  if (g_slow_exit_ms > 0) slow_down_exits();
  for (++i; i < argc; ++i) viewer_args.push_back(argv[i]);
  return app_run(static_cast<int>(viewer_args.size()), viewer_args.data());
}
