// Main's program run (start-up steps 1-14, the run, the orderly stop 16-22,
// the restart of step 23) and the SIGINT handling. The SIGINT handler only
// writes one byte to a pipe; a watcher thread blocked on that pipe runs the
// interrupt shutdown (app/shutdown.h), so nothing but async-signal-safe work
// happens in the handler.
#include "app/lifecycle.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/board_identify.h"
#include "app/captures.h"
#include "app/options.h"
#include "app/run_sync.h"
#include "app/services.h"
#include "app/settings_file.h"
#include "app/shutdown.h"
#include "app/thread_set.h"
#include "controls/gpio.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "include/capusb.h"
#include "platform/bcm_host.h"
#include "platform/display_release.h"

namespace {

constexpr char kBanner[] = "[quillon viewer for raspbian] ver 1.07";

int g_sigint_pipe[2] = {-1, -1};
std::atomic<bool> g_watcher_started{false};

void* sigint_watcher(void*) {
  for (;;) {
    char byte;
    const ssize_t n = read(g_sigint_pipe[0], &byte, 1);
    if (n == 1) interrupt_shutdown();
    if (n == 0 || (n < 0 && errno != EINTR)) return nullptr;
  }
}

void on_sigint(int) {
  const int saved = errno;
  const char byte = 'i';
  // Nothing else here: the shutdown itself runs on the watcher thread.
  ssize_t ignored = write(g_sigint_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// Step 6. The watcher thread is started once per process; the handler is
// installed on every run.
bool install_sigint_handler() {
  if (!g_watcher_started.load()) {
    if (pipe2(g_sigint_pipe, O_CLOEXEC) != 0) return false;
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, sigint_watcher, nullptr) != 0) return false;
    pthread_detach(watcher);
    g_watcher_started = true;
  }
  return signal(SIGINT, on_sigint) != SIG_ERR;
}

// Step 14 for the audio thread. An audio thread of the last run that was
// left behind still owns the renderer, its thread slot and the audio pair:
// this run then goes without sound rather than share them. One that has
// ended since is joined first.
void start_audio_thread(const pthread_attr_t* attr) {
  if (!thread_ended(ThreadId::audio)) {
    puts("audio thread of the last run still running: this run has no sound.");
    return;
  }
  join_thread(ThreadId::audio);
  start_thread(ThreadId::audio, attr);
}

// While a final shutdown ends the process, main must not start another run
// or return; it waits here for the process exit.
void park_if_final_shutdown() {
  if (!final_shutdown_begun()) return;
  for (;;) pause();
}

}  // namespace

int app_run(int argc, char** argv) {
  // Progress lines must reach a pipe or log as they happen, as on a terminal.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Step 9 of the first run: the folder the process started in stays the
  // settings folder for every run, restarts included, whatever any thread
  // did to the working directory meanwhile.
  bool start_dir_recorded = false;
  for (;;) {
    park_if_final_shutdown();
    reset_thread_slots();
    app_install_services();
    bcm_host_init();                  // 1
    begin_run();                      // 2
    set_device_waiting(1);            // 3
    puts(kBanner);                    // 4
    board_identify();                 // 5
    if (!install_sigint_handler()) {  // 6
      puts("Failed to set signal handler.");
      fflush(stdout);
      return 1;
    }
    if (!parse_options(argc, argv)) return 0;  // 7
    gpio_setup();                              // 8
    if (!start_dir_recorded) {                 // 9
      if (getcwd(start_dir, kStartDirSize) == nullptr) start_dir[0] = '\0';
      start_dir_recorded = true;
    }
    settings_load(read_buttons() != -1);  // 10
    set_restart_note(0);                  // 11
    pthread_attr_t attr;                  // 12
    prepare_thread_attr(&attr);
    // A run whose stop has already begun starts nothing: main goes on to
    // its joins, which find no thread, and parks.
    if (begin_thread_start()) {
      sync_init();  // 13
      captures_start();
      start_thread(ThreadId::input, &attr);  // 14
      start_thread(ThreadId::gpio, &attr);
      start_thread(ThreadId::capture, &attr);
      start_thread(ThreadId::render, &attr);
      start_audio_thread(&attr);
    }
    end_thread_start();
    pthread_attr_destroy(&attr);

    join_thread(ThreadId::input);  // 15
    stop_run();                    // 16
    join_thread(ThreadId::gpio);   // 17
    park_if_final_shutdown();      // the power-off sequence ends the process
    gpio_release();                // 18
    sync_signal_frame();           // 19
    join_thread(ThreadId::render);
    bool audio_ended = false;
    for (int i = 0; i < 30 && !audio_ended; ++i) {  // 20
      sync_signal_audio();
      audio_ended = wait_thread_end(ThreadId::audio, 100 * kNsPerMs);
    }
    // A renderer stuck in its teardown must not hold the stop (or the
    // restart) for ever: the thread is left behind, and its pair stays alive
    // for it.
    if (!audio_ended) puts("audio thread did not end: going on without it.");
    if (!wait_thread_end(ThreadId::capture, 2 * kNsPerSecond)) {  // 22
      // Only an open device has a stream to stop; the close then ends the
      // capture loop's pending wait.
      if (CAPUSB_get_current_device() != 0) CAPUSB_fifo_stop();
      CAPUSB_close();
    }
    join_thread(ThreadId::capture);
    // The capture loop has ended the recording under way; its writer
    // finishes the file.
    captures_stop(3 * kNsPerSecond);
    // Steps 19 and 21 destroy the pairs; the capture loop's decoder signals
    // both, so they are destroyed once it has ended. The audio pair waits
    // for its thread, which may have ended meanwhile.
    sync_destroy_frame();
    const bool audio_left = !thread_ended(ThreadId::audio);
    if (!audio_left) {
      join_thread(ThreadId::audio);
      sync_destroy_audio();  // 21
    }
    // The render loop's teardown has given a display taken whole back to
    // the console; should it not have got there, the console comes back
    // here, before a restart or the exit.
    platform_release_display();

    park_if_final_shutdown();
    if (take_restart_request()) {  // 23
      puts("\nRestart process....");
      lifecycle_sleep(kNsPerSecond);
      continue;
    }
    puts("exit process.");
    fflush(stdout);
    // With a thread left behind, the process ends without its static
    // destructors, which that thread may still reach.
    if (audio_left) end_process(1);
    return 1;
  }
}
