// Capture mode and layout code in use, shared by the capture loop (writer),
// the decoder, the render loop and the menu's rate change.
#pragma once

#include <atomic>
#include <cstdint>

// 1: 16-bit RGB565 stream, 3: 24-bit RGB888 stream. Written by the capture
// loop before streaming starts.
extern std::atomic<int32_t> decode_mode;

// 2: upper screen only; 4: upper and lower in alternate frames; 14: both
// screens in every frame. Written by the capture loop and by the menu's
// run-time rate change (input thread).
extern std::atomic<uint8_t> fpga_rate_code;
