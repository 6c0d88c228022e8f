// The audio renderer: an "audio_render" IL component driven through the
// ilclient helper. Audio thread only, except audio_set_output.
#pragma once

#include <cstdint>

// Input or GPIO thread (menu item 7, through the services record) and the
// audio thread: selects HDMI or the analogue jack. 0 when n > 2 or no
// renderer exists, else 1.
int audio_set_output(int32_t n);

// Creates the renderer for 16-bit stereo PCM at `rate`; 1 on success, 0 on
// failure with everything already released.
int audio_create(int32_t rate);
// Releases the renderer and the client; safe with nothing created.
void audio_destroy();
// Data area of a free renderer buffer, or none after five empty tries (the
// pauses between them go through the services' sleep).
uint8_t* audio_get_buffer();
// Queues the buffer of the last audio_get_buffer with `bytes` filled; 1 if
// it was queued.
int audio_play_buffer(uint32_t bytes);
// Bytes of one renderer buffer.
uint32_t audio_buffer_size();
