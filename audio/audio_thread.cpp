// The audio thread: sets up the renderer for the run's sample rate and
// destination, then queues one buffer of extracted samples per frame the
// decoder announces on audio_cond.
#include "audio/audio_thread.h"

#include <pthread.h>

#include "audio/renderer.h"
#include "capture/audio_extract.h"
#include "capture/capture_state.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/run_flags.h"

void audio_service_wakeup() {
  // Boards of generation 2 and lower cannot keep the sound going while the
  // menu is drawn, so it pauses there.
  const bool menu_allows = g_app.board_generation.load() > 2 || g_app.menu_open.load() == 0;
  if (!menu_allows || audio_output.load() == 0) return;
  uint8_t* buffer = audio_get_buffer();
  if (buffer == nullptr) return;  // no free buffer in time: this frame plays nothing
  const uint32_t bytes = extract_audio_samples(decode_mode.load(), buffer, audio_buffer_size());
  audio_play_buffer(bytes);
}

int audio_thread() {
  if (!audio_create(sample_rate.load())) {
    g_app.audio_running = 0;
    return 0;
  }
  reset_audio_extraction();
  // Only a damaged settings file gives an output outside the table; the run
  // then goes on without sound, and the renderer is released at once.
  if (!audio_set_output(audio_output.load())) {
    audio_destroy();
    return 0;
  }
  if (!raise_run_flag(g_app.audio_running)) {
    audio_destroy();
    return 1;
  }
  // The thread holds audio_mutex except while it waits, so whoever takes the
  // mutex knows the thread is waiting (or gone).
  pthread_mutex_lock(&audio_mutex);
  for (;;) {
    pthread_cond_wait(&audio_cond, &audio_mutex);
    audio_service_wakeup();
    if (g_app.audio_running.load() == 0) break;
  }
  pthread_mutex_unlock(&audio_mutex);
  audio_destroy();
  return 1;
}
