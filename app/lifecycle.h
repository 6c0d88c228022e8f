// Main's program run: start-up, the thread set, the orderly stop and the
// restart loop; SIGINT hands over to the interrupt shutdown (app/shutdown.h).
#pragma once

// Runs the program; returns the exit status (1 after an orderly stop, 0 after
// the help text). The interrupt shutdown and the power-off sequence end the
// process themselves.
int app_run(int argc, char** argv);
