// Placeholder of the audio output until the renderer exists: no sound.
#include "app/app_state.h"
#include "audio/audio_output.h"

int audio_thread() {
  g_app.audio_running = 0;
  return 1;
}

int audio_set_output(int32_t) { return 0; }
