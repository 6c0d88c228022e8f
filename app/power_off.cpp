// Power-off: stops the other threads with bounded waits, releases the two
// condition/mutex pairs, asks the system to halt and ends the process with
// status 0. Runs on the GPIO thread while main is still blocked joining the
// input thread, so every wait here goes through the thread slots rather than
// a second join.
#include "app/power_off.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/captures.h"
#include "app/lifecycle.h"
#include "app/thread_set.h"

namespace {

void run_in_shell(const char* command) {
  // The trailing '&' puts the halt in the background, so this returns at
  // once; whether the system accepted it is not looked at.
  const int ignored = system(command);
  (void)ignored;
}

}  // namespace

std::atomic<HaltRunner> g_halt_runner{run_in_shell};

// GPIO thread only; it does not wait for itself.
void power_off_sequence() {
  if (!begin_final_shutdown()) {
    // The interrupt shutdown already runs and ends the process.
    for (;;) pause();
  }
  stop_run_flags();
  wait_thread_end(ThreadId::input, 2);
  // The capture loop stops the stream and closes the board as it ends.
  wait_thread_end(ThreadId::capture, 2);
  sync_signal_frame();
  wait_thread_end(ThreadId::render, 2);
  captures_stop(2);
  // A pair is destroyed only once nothing can still wait on it or signal it
  // (the render loop waits on the frame pair, the decoder in the capture loop
  // signals both); a thread left behind ends with the process.
  if (thread_ended(ThreadId::render) && thread_ended(ThreadId::capture)) sync_destroy_frame();
  sync_signal_audio();
  wait_thread_end(ThreadId::audio, 2);
  if (thread_ended(ThreadId::audio) && thread_ended(ThreadId::capture)) sync_destroy_audio();
  puts("exit process.");
  fflush(stdout);
  g_halt_runner.load()(kHaltCommand);
  end_process(0);
}
