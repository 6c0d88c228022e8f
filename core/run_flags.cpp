// The operations that end a program run.
#include "core/run_flags.h"

std::atomic<int32_t> g_run_stopping{0};

void begin_run() {
  g_run_stopping = 0;
  g_app.restart_requested = 0;
}

// Reading and clearing are one step, so a request made at the same moment is either returned now
// or kept for the next call.
bool take_restart_request() { return g_app.restart_requested.exchange(0) != 0; }

void end_run_on_quit() { g_app.input_running = 0; }

void end_run_for_restart() {
  // Stored before input_running drops, so a thread that sees the run end through that flag also
  // finds the request.
  g_app.restart_requested = 1;
  g_app.input_running = 0;
}

void end_run_after_input() {
  g_app.audio_running = 0;
  g_app.render_running = 0;
  g_app.capture_running = 0;
}

void end_run_after_capture() {
  g_app.render_running = 0;
  g_app.audio_running = 0;
  g_app.input_running = 0;
}

void end_run_for_power_off() { g_app.render_running = 0; }

void stop_run() {
  g_run_stopping = 1;
  g_app.render_running = 0;
  g_app.capture_running = 0;
  g_app.input_running = 0;
  g_app.gpio_running = 0;
  g_app.audio_running = 0;
}
