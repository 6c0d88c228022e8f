// What only this machine's display stand-in has: its settings and a count of
// presented frames for tests. The viewer's display code never includes it.
//
// Settings (environment, read when the display is opened):
//   QUILLON_DISPLAY = "x11" | "offscreen:WIDTHxHEIGHT"; when unset, an X11
//     window if an X display is reachable, otherwise offscreen:1280x720.
//   QUILLON_SNAPSHOT = PNG path, QUILLON_SNAPSHOT_FRAME = n (default 1): the
//     n-th frame presented on a surface is written there as 8-bit RGB, top
//     row first. QUILLON_SNAPSHOT_EVERY = m (default 0: once): after that
//     frame, every m-th frame replaces the file (written beside it and
//     renamed, so readers always find a whole picture).
#pragma once

#include <cstdint>

enum class StandinSurface { none, x11, offscreen };

struct StandinDisplayConfig {
  StandinSurface kind;
  uint32_t width;   // offscreen only; x11 takes the screen's size
  uint32_t height;
};

// Parses a QUILLON_DISPLAY value (nullptr or "" means unset: kind none).
// Returns 0 when the text is malformed.
int parse_standin_display(const char* text, StandinDisplayConfig* out);

// Called on the swapping thread right after each eglSwapBuffers has
// returned (the latency benchmark timestamps presentations with it);
// nullptr removes it.
using StandinSwapObserver = void (*)();
void standin_set_swap_observer(StandinSwapObserver observer);

// eglSwapBuffers calls made through the stand-in in this process.
uint64_t standin_presented_frames();

// Writes RGBA rows read back from GL (bottom row first) as an 8-bit RGB PNG
// with the top row first. Returns 1 on success.
int write_snapshot_png(const char* path, const uint8_t* rgba_bottom_up, uint32_t width,
                       uint32_t height);
