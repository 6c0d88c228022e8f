// Power-off sequence run by the GPIO thread when the power button is held.
#pragma once

// Never returns: stops the threads with bounded waits, runs the halt command
// and ends the process with status 0.
[[noreturn]] void power_off_sequence();
