// Pixel extraction: one screen's picture of a found frame, straight out of
// the CaptureRing into a picture buffer, already turned or mirrored as
// extraction_orientation says. Render thread only.
#pragma once

#include <cstdint>

// frame_start is the frame's ring offset, as the caller took it from
// current_frame() together with the type that chose the routine (the
// decoder may find a newer frame of another type meanwhile).
void extract_upper_rgb888(uint8_t* dst, uint32_t frame_start);
void extract_lower_rgb888(uint8_t* dst, uint32_t frame_start);
void extract_upper_rgb565(uint8_t* dst, uint32_t frame_start);
void extract_lower_rgb565(uint8_t* dst, uint32_t frame_start);
void extract_combined_upper(uint8_t* dst, uint32_t frame_start);
void extract_combined_lower(uint8_t* dst, uint32_t frame_start);

// One of the six routines with the orientation given here rather than
// extraction_orientation (a screenshot's upright copy of the frame the
// display shows turned). Same thread rules as the routine.
void extract_with_orientation(void (*routine)(uint8_t*, uint32_t), uint8_t* dst, uint32_t frame_start,
                              int orientation);

// 1: use the kernels built for the machine's baseline instruction set even
// where a faster copy exists (tests compare every build); 2: use the 16-byte
// vector kernels even where 32-byte ones exist; 3: use the 32-byte vector
// kernels even where 64-byte ones exist; 0: choose the fastest.
void set_extraction_baseline(int flag);
