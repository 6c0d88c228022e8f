// Sound sample extraction from the line headers of the last found frame.
// Audio thread only.
#pragma once

#include <cstdint>

void reset_audio_extraction();

// Fills buffer with 4-byte stereo sample frames; capacity is a positive
// multiple of 4. Returns the bytes written (0 when no frame has been found).
uint32_t extract_audio_samples(int32_t mode, uint8_t* buffer, uint32_t capacity);

// Counter word of the last group written in full (audio thread; tests).
uint16_t audio_last_counter();
