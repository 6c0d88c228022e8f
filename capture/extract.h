// Pixel extraction: one screen's picture of the last found frame, straight
// out of the CaptureRing into a picture buffer, already turned or mirrored
// as extraction_orientation says. Render thread only.
#pragma once

#include <cstdint>

void extract_upper_rgb888(uint8_t* dst);
void extract_lower_rgb888(uint8_t* dst);
void extract_upper_rgb565(uint8_t* dst);
void extract_lower_rgb565(uint8_t* dst);
void extract_combined_upper(uint8_t* dst);
void extract_combined_lower(uint8_t* dst);

// 1: use the kernels built for the machine's baseline instruction set even
// where a faster copy exists (tests compare every build); 2: use the 16-byte
// vector kernels even where 32-byte ones exist; 3: use the 32-byte vector
// kernels even where 64-byte ones exist; 0: choose the fastest.
void set_extraction_baseline(int flag);
