// Display and GL set-up and teardown, the picture store's buffers and the
// one drawing call every picture and overlay goes through (display/draw.cpp).
// Render thread only.
#pragma once

#include <GLES/gl.h>

#include <cstdint>

// Ends the program (assertion failure) when EGL or the display cannot be set
// up.
void init_ogl();
void shutdown_display();

// slot 1..3; side 1: show buffer, other: write buffer. nullptr before set-up
// or for another slot.
uint8_t* picture_buffer(int32_t slot, int32_t side);
// With side 0 after set-up: the slot's show pointer takes its write pointer
// (the other slots keep theirs), then slot 1's write pointer moves to the
// other buffer.
void picture_publish(int32_t slot, int32_t side);
// Re-specifies picture textures 0..5 (RGBA 512 x 256 from buffers 0..5) with
// the filter and clears textures_stale.
void refresh_picture_textures(GLfloat filter);

// Sets the crop of the bound texture and draws it at the rectangle (z 0).
// The first draw after set-up or a swap clears the colour buffer first.
void draw_cropped(int32_t u, int32_t v, int32_t width, int32_t height, float x, float y, float w, float h);
