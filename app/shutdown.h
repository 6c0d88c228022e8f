// Ending the process for good: the one stop sequence the interrupt shutdown
// (SIGINT, 3 s per wait) and the power-off sequence (power button, 2 s per
// wait) share, and the process exit itself.
#pragma once

#include <cstdint>

// Marks the process as ending for good (interrupt shutdown, power-off):
// main then starts no further run. Returns false when another final
// shutdown already runs.
bool begin_final_shutdown();
// Whether a final shutdown has begun (main then parks).
bool final_shutdown_begun();

// A run creates its pairs and starts its threads between these two calls.
// A final shutdown waits for the second before it looks at any thread slot,
// so it never sees a run half started: a slot it found ended would
// otherwise start afterwards and use a pair it has destroyed.
// begin_thread_start returns false when a final shutdown has already begun:
// the run then starts nothing. end_thread_start follows either way.
bool begin_thread_start();
void end_thread_start();

// The final stop: when another final shutdown already runs, parks the
// calling thread until that one ends the process. Otherwise stops the run,
// waits up to wait_ns for each thread in order (input, GPIO unless the
// caller is the GPIO thread, capture, render after a frame signal, the
// screenshot and recording writers, audio after an audio signal), releases
// each pair once no thread that waits on or signals it can still run, and
// prints "exit process.". A thread left behind after its wait ends with the
// process.
void final_shutdown(int64_t wait_ns, bool on_gpio_thread);

// SIGINT, on the watcher thread: the final stop with 3 s waits, then the
// process ends with status 1.
[[noreturn]] void interrupt_shutdown();

// Gives the display back to the console, joins the threads that have ended
// (detaching the others), flushes the console and ends the process without
// running static destructors, since other threads may still be running.
[[noreturn]] void end_process(int status);
