// Command-line options of the viewer.
#pragma once

// Parses argv (index 0 included, like any other argument). Returns 1 to go
// on, 0 when the help text was printed. Runs on main before the threads.
int parse_options(int argc, char** argv);
