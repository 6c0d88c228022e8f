// What app lends the subsystems below it through the services record
// (core/services.h).
#pragma once

// Main, as each run starts (and tests that drive app's pieces without it):
// fills every upward entry of the services record that is still empty: the
// halt command (handed to the shell), the capture's rate change, the audio
// output switch, the settings save and the power-off sequence. An entry a
// test filled first keeps the test's stand-in, so no test can halt the
// machine by starting a run.
void app_install_services();
