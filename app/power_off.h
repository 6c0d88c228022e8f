// Power-off sequence run by the GPIO thread when the power button is held.
#pragma once

#include <atomic>

// Never returns: stops the threads with bounded waits, runs the halt command
// and ends the process with status 0.
[[noreturn]] void power_off_sequence();

// The one place the halt command is run. The default hands it to the shell;
// tests put a recorder here, so no test can halt the machine. Set before the
// threads start.
using HaltRunner = void (*)(const char* command);
extern std::atomic<HaltRunner> g_halt_runner;

constexpr char kHaltCommand[] = "shutdown -h now&";
