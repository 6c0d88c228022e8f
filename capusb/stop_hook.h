// A way for the program that owns the board to call off the library's long
// operations: the wait for a booted board to come back, and the stream of
// configuration data into the FPGA. The library knows nothing of its
// caller's threads or run state; the caller installs a function that says
// whether to give up. Without one (the shared library's clients) nothing is
// ever called off.
#pragma once

// Returns nonzero when the operation under way should end as soon as it can.
// Called from the thread that runs the library operation; must not block.
using CapusbStopFn = int (*)();

// Installs fn (nullptr removes it). Any thread.
void capusb_set_stop_hook(CapusbStopFn fn);

// True when a hook is installed and asks to stop.
bool capusb_stop_requested();
