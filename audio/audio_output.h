// Audio output: the audio thread and the renderer it drives.
#pragma once

#include <cstdint>

// Thread entry.
int audio_thread();

// Input or GPIO thread (menu item 7) and the audio thread: selects HDMI or
// the analogue jack. 0 when n > 2 or no renderer exists, else 1.
int audio_set_output(int32_t n);
