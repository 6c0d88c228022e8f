// Power-off sequence run by the GPIO thread when the power button is held.
#pragma once

// GPIO thread; never returns: the final stop with 2 s waits
// (app/shutdown.h), then the halt command through the services record
// (core/services.h) and the process exit with status 0.
[[noreturn]] void power_off_sequence();

constexpr char kHaltCommand[] = "shutdown -h now&";
