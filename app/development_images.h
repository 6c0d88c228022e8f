// The start-up notice of a viewer built with the development images of the
// simulated board in place of the board's own (QV_BOARD_IMAGES_DIR unset or
// incomplete at configure time).
#pragma once

#include <cstdio>

// Writes one line to `out` naming the development images this build
// carries (`ids`: their identifiers, space-separated); writes nothing when
// `ids` is empty. rpi_quillon_view calls it once, before anything else, with
// standard error: standard output carries the console lines users and
// scripts read, and the demo, which runs the simulated board, does not call
// it at all.
void development_images_notice(std::FILE* out, const char* ids);
