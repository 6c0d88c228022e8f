// Main's program run: start-up, the thread set, the orderly stop, the
// restart loop and the interrupt shutdown run on SIGINT.
#pragma once

// Runs the program; returns the exit status (1 after an orderly stop, 0 after
// the help text). The interrupt shutdown and the power-off sequence end the
// process themselves.
int app_run(int argc, char** argv);

// Clears render_running, capture_running, input_running, gpio_running and
// audio_running, in this order, after marking the run as stopping (see
// raise_run_flag).
void stop_run_flags();

// The two condition/mutex pairs, guarded so that main, the interrupt
// shutdown and the power-off sequence never signal or destroy a pair that
// another of them has already destroyed.
void sync_signal_frame();
void sync_signal_audio();
void sync_destroy_frame();
void sync_destroy_audio();

// Marks the process as ending for good (interrupt shutdown, power-off):
// main then starts no further run. Returns false when another final
// shutdown already runs.
bool begin_final_shutdown();

// Gives the display back to the console, joins the threads that have ended
// (detaching the others), flushes the console and ends the process without
// running static destructors, since other threads may still be running.
[[noreturn]] void end_process(int status);
