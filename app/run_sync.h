// The two condition/mutex pairs of a program run (core/app_state.h), created
// by main for every run and guarded so that main, the interrupt shutdown and
// the power-off sequence never signal or destroy a pair that another of them
// has already destroyed.
#pragma once

// Main, step 13 of each run: initialises the pairs that are not live (a pair
// still live, the static one of the first run or the audio pair of an audio
// thread left behind, is kept as it is).
void sync_init();

void sync_signal_frame();
void sync_signal_audio();
void sync_destroy_frame();
void sync_destroy_audio();
