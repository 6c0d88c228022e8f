// Giving the display back at the end of the process. A display back end
// that takes the whole screen (KMS) gives it back when the display is torn
// down; the ends of the process that run no teardown (an _exit while the
// render thread may still draw) call this first, from any thread.
#pragma once

// Restores what the screen showed before the viewer took it (the console),
// if it was taken and not yet given back. Does nothing for a window or an
// offscreen surface.
void platform_release_display();
