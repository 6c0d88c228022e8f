// Screenshots: on the key, the render thread takes upright copies of the
// next pictures it extracts (one per screen the stream carries) and hands
// them to a writer thread, which composes them in the screenshot layout
// (capture/upright_screens.h) and writes "captures/shot-YYYYMMDD-HHMMSS.png"
// (8-bit RGB, 400 x 480). The render thread neither waits for the writer
// nor touches a file, so no frame is lost while a screenshot is written.
#pragma once

#include <cstdint>

#include "display/render_loop.h"

// Input thread (key p).
void screenshot_request();

// Main, as a run starts: the writer thread. 0 when it could not start (the
// key then says so).
int screenshot_writer_start();

// Main, the interrupt shutdown and the power-off sequence: a screenshot
// already handed over is written, then the writer ends. Waits at most
// wait_ns; true when it has ended.
bool screenshot_writer_stop(int64_t wait_ns);

// Render thread, after a plan has extracted the frame at frame_start: takes
// the upright copies a pending screenshot needs from the same frame.
void screenshot_frame(const RenderPlan& plan, uint32_t frame_start);

// Render thread, on a pass that found no frame: a screenshot being gathered
// is written with what it has; a request that has seen no frame for about a
// second of such passes is dropped with one line.
void screenshot_no_frame();
