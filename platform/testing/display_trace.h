// Presentations of the display stand-in, counted for tests and timed by the
// latency benchmark: test support over the stand-in's swap observer
// (platform/linux/display_standin.h), installed before main.
#pragma once

#include <cstdint>

// eglSwapBuffers calls made through the stand-in in this process.
uint64_t standin_presented_frames();

// Called on the swapping thread right after each presentation, after the
// count; nullptr removes it.
using PresentObserver = void (*)();
void display_trace_on_present(PresentObserver observer);
