// The final stop shared by the interrupt shutdown and the power-off
// sequence. It runs on the SIGINT watcher or the GPIO thread while main is
// still blocked joining the input thread, so every wait goes through the
// thread slots rather than a second join.
#include "app/shutdown.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/captures.h"
#include "app/run_sync.h"
#include "app/thread_set.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "platform/display_release.h"

namespace {

std::atomic<bool> g_final_shutdown{false};
// Held while a run creates its pairs and starts its threads.
pthread_mutex_t g_start_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

bool begin_final_shutdown() {
  if (g_final_shutdown.exchange(true)) return false;
  pthread_mutex_lock(&g_start_lock);
  pthread_mutex_unlock(&g_start_lock);
  return true;
}

bool begin_thread_start() {
  pthread_mutex_lock(&g_start_lock);
  return !g_final_shutdown.load();
}

void end_thread_start() { pthread_mutex_unlock(&g_start_lock); }

bool final_shutdown_begun() { return g_final_shutdown.load(); }

void final_shutdown(int64_t wait_ns, bool on_gpio_thread) {
  if (!begin_final_shutdown()) {
    // The other final shutdown is already ending the process.
    for (;;) pause();
  }
  stop_run();
  wait_thread_end(ThreadId::input, wait_ns);
  // The GPIO thread does not wait for itself.
  if (!on_gpio_thread) wait_thread_end(ThreadId::gpio, wait_ns);
  // The capture loop stops the stream and closes the board as it ends.
  wait_thread_end(ThreadId::capture, wait_ns);
  sync_signal_frame();
  wait_thread_end(ThreadId::render, wait_ns);
  // The capture loop has ended the recording under way; the writers finish
  // the recording and a screenshot handed over.
  captures_stop(wait_ns);
  // A pair is destroyed only once nothing can still wait on it or signal it
  // (the render loop waits on the frame pair, the decoder in the capture loop
  // signals both); a thread left behind ends with the process.
  if (thread_ended(ThreadId::render) && thread_ended(ThreadId::capture)) sync_destroy_frame();
  sync_signal_audio();
  wait_thread_end(ThreadId::audio, wait_ns);
  if (thread_ended(ThreadId::audio) && thread_ended(ThreadId::capture)) sync_destroy_audio();
  puts("exit process.");
}

void interrupt_shutdown() {
  final_shutdown(3 * kNsPerSecond, false);
  end_process(1);
}

void end_process(int status) {
  // No teardown runs past _exit: a display taken whole goes back to the
  // console here, whether or not the render loop got to its own teardown.
  platform_release_display();
  release_threads_at_exit();
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}
