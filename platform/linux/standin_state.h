// Shared between the two halves of the display stand-in (dispmanx and EGL):
// which surface this process draws on and the X connection behind it.
#pragma once

#include "platform/linux/display_standin.h"

struct _XDisplay;

// QUILLON_DISPLAY resolved: an unset value becomes x11 when an X display is
// reachable, else offscreen:1280x720. Returns 0 for a malformed setting or
// x11 without a reachable X display (the message is printed here).
int standin_resolve_display(StandinDisplayConfig* out);

// The process's X connection, opened on first use and kept for the
// process's life (EGL displays made on it may outlive any one run).
// nullptr when no X display is reachable.
_XDisplay* standin_x_display();
