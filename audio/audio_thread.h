// The audio thread: one renderer buffer of extracted samples per frame the
// decoder announces.
#pragma once

// Thread entry.
int audio_thread();

// Audio thread: the work of one wake-up of audio_cond (at most one buffer).
void audio_service_wakeup();
