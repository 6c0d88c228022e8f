// The run flags of AppState and the ways a program run ends. A run lasts as
// long as the input thread; each way it can end is one operation here, so
// which flags it clears, and in what order, is written once.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/app_state.h"

// Set by stop_run before it clears the flags; cleared by begin_run. A thread
// raises its run flag through raise_run_flag, so that a stop requested while
// it was still in its set-up is not lost: the flag is then cleared again and
// the thread ends at its first check.
extern std::atomic<int32_t> g_run_stopping;

inline bool raise_run_flag(std::atomic<int32_t>& flag) {
  flag = 1;
  if (g_run_stopping.load()) {
    flag = 0;
    return false;
  }
  return true;
}

// Main, as each run starts: no stop under way, no restart asked for.
void begin_run();

// Main, once the run has been stopped: whether the run ended for a restart
// (the request is taken, so it counts once).
bool take_restart_request();

// Input thread, on the quit key: its loop ends.
void end_run_on_quit();

// Menu exit item with value 1 (input or GPIO thread): the run ends with the
// input thread and the program starts over.
void end_run_for_restart();

// Input thread, as it ends: the render loop, the audio thread and the capture
// loop follow it.
void end_run_after_input();

// Capture loop, as it ends after the board was opened: the render loop, the
// audio thread and the input thread follow it, and with the input thread the
// run.
void end_run_after_capture();

// GPIO thread, once the power button has been held: the render loop stops
// drawing before the power-off sequence stops the rest.
void end_run_for_power_off();

// Main's orderly stop, the interrupt shutdown and the power-off sequence:
// marks the run as stopping, then clears render_running, capture_running,
// input_running, gpio_running and audio_running, in this order.
void stop_run();
