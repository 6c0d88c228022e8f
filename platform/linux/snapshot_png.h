// The snapshot file of the display stand-in (QUILLON_SNAPSHOT, see
// display_standin.h).
#pragma once

#include <cstdint>

// Writes RGBA rows read back from GL (bottom row first) as an 8-bit RGB PNG
// with the top row first. Returns 1 on success.
int write_snapshot_png(const char* path, const uint8_t* rgba_bottom_up, uint32_t width, uint32_t height);
