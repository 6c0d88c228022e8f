// What only this machine's display stand-in has: its settings and a count of
// presented frames for tests. The viewer's display code never includes it.
//
// Settings (environment, read when the display is opened):
//   QUILLON_DISPLAY = "x11" | "kms[:CONNECTOR][@WIDTHxHEIGHT]" |
//     "offscreen:WIDTHxHEIGHT"; when unset, an X11 window if an X display is
//     reachable, otherwise the whole screen of a connected display through
//     KMS (platform/kms_display.h), otherwise no display at all (one line
//     says so and how to choose one). A program that calls
//     standin_default_to_offscreen() (the demo, the tests) draws offscreen
//     at 1280x720 in place of looking for a KMS display.
//   QUILLON_SNAPSHOT = PNG path, QUILLON_SNAPSHOT_FRAME = n (default 1): the
//     n-th frame presented on a surface is written there as 8-bit RGB, top
//     row first. QUILLON_SNAPSHOT_EVERY = m (default 0: once): after that
//     frame, every m-th frame replaces the file (written beside it and
//     renamed, so readers always find a whole picture).
#pragma once

#include <cstdint>

enum class StandinSurface { none, x11, offscreen, kms };

struct StandinDisplayConfig {
  StandinSurface kind;
  // offscreen: the size; kms: the mode asked for (0 x 0: the connector's
  // preferred one). Resolved, the size drawn on (x11: the screen's).
  uint32_t width;
  uint32_t height;
  char connector[32];  // kms only: the connector asked for, "" for any
};

// Parses a QUILLON_DISPLAY value (nullptr or "" means unset: kind none).
// Returns 0 when the text is malformed.
int parse_standin_display(const char* text, StandinDisplayConfig* out);

// With QUILLON_DISPLAY unset and no X display reachable, draw offscreen
// (1280x720) rather than take a KMS display: for programs that are no
// viewer box (the demo, the tests). Call before the display is opened.
void standin_default_to_offscreen();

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
