// The guarded signal and destroy of the two condition/mutex pairs.
#include "app/run_sync.h"

#include <pthread.h>

#include "core/app_state.h"

namespace {

pthread_mutex_t g_sync_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_frame_live = true;  // under g_sync_lock; statically initialised pair
bool g_audio_live = true;  // under g_sync_lock

}  // namespace

void sync_init() {
  pthread_mutex_lock(&g_sync_lock);
  // Step 13, in this order: frame_mutex, audio_mutex, frame_cond, audio_cond.
  // A pair that is still live (the static initialisers of the first run, or
  // the audio pair of an audio thread left behind by the last run) is kept
  // as it is rather than initialised under a thread that may use it.
  if (!g_frame_live) pthread_mutex_init(&frame_mutex, nullptr);
  if (!g_audio_live) pthread_mutex_init(&audio_mutex, nullptr);
  if (!g_frame_live) pthread_cond_init(&frame_cond, nullptr);
  if (!g_audio_live) pthread_cond_init(&audio_cond, nullptr);
  g_frame_live = true;
  g_audio_live = true;
  pthread_mutex_unlock(&g_sync_lock);
}

void sync_signal_frame() {
  pthread_mutex_lock(&g_sync_lock);
  if (g_frame_live) pthread_cond_signal(&frame_cond);
  pthread_mutex_unlock(&g_sync_lock);
}

void sync_signal_audio() {
  pthread_mutex_lock(&g_sync_lock);
  if (g_audio_live) pthread_cond_signal(&audio_cond);
  pthread_mutex_unlock(&g_sync_lock);
}

void sync_destroy_frame() {
  pthread_mutex_lock(&g_sync_lock);
  if (g_frame_live) {
    pthread_cond_destroy(&frame_cond);
    pthread_mutex_destroy(&frame_mutex);
    g_frame_live = false;
  }
  pthread_mutex_unlock(&g_sync_lock);
}

void sync_destroy_audio() {
  pthread_mutex_lock(&g_sync_lock);
  if (g_audio_live) {
    pthread_cond_destroy(&audio_cond);
    pthread_mutex_destroy(&audio_mutex);
    g_audio_live = false;
  }
  pthread_mutex_unlock(&g_sync_lock);
}
