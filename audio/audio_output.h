// Audio output: the audio thread and the renderer it drives.
#pragma once

#include <cstdint>

// Thread entry.
int audio_thread();

// Input or GPIO thread (menu item 7) and the audio thread: selects HDMI or
// the analogue jack. 0 when n > 2 or no renderer exists, else 1.
int audio_set_output(int32_t n);

// The renderer. Audio thread only, except audio_set_output above.
// Creates the renderer for 16-bit stereo PCM at `rate`; 1 on success, 0 on
// failure with everything already released.
int audio_create(int32_t rate);
// Releases the renderer and the client; safe with nothing created.
void audio_destroy();
// Data area of a free renderer buffer, or none after five empty tries.
uint8_t* audio_get_buffer();
// Queues the buffer of the last audio_get_buffer with `bytes` filled; 1 if
// it was queued.
int audio_play_buffer(uint32_t bytes);
// Bytes of one renderer buffer.
uint32_t audio_buffer_size();

// Audio thread: the work of one wake-up of audio_cond (at most one buffer).
void audio_service_wakeup();

// The pause between two empty tries of audio_get_buffer; tests replace it
// so they do not wait. nullptr restores the real sleep.
using AudioSleepFn = void (*)(long nanoseconds);
void audio_set_retry_sleep(AudioSleepFn sleep_fn);
