// The hand-over of found frames from the capture loop to the render loop and
// the audio thread: the CaptureRing the decoder appends the stream to, and
// where the last found frame starts with its type, published as one value.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t kRingBytes = 4194304;  // 4 MiB
constexpr uint32_t kRingMask = 0x3FFFFF;

// 4 MiB of stream data plus 4 mirror bytes that repeat bytes 0-3, so a
// 32-bit read starting in the last three bytes sees the wrapped bytes.
// Written only by the capture loop's thread (the decoder); read in place by
// the render loop and the audio thread.
extern uint8_t capture_ring[kRingBytes + 4];

// The last found frame: the ring offset of its line record 0 and its type
// (-1 none, 1 upper, 2 lower, 4 both). The decoder publishes the two as one
// value (release, after the frame's bytes), so a reader that takes it once
// (acquire) gets the start and the type of the same frame and sees that
// frame's bytes. Aligned to its size, so that clang too reads and writes it
// with one 64-bit access where the processor has one (for an 8-byte record
// of 4-byte alignment it calls libatomic's locked copy).
struct alignas(8) FrameHandover {
  uint32_t frame_start;
  int32_t frame_type;
};
FrameHandover current_frame();

// One half of current_frame() each. A reader that needs both takes
// current_frame() once: two calls may straddle a newly found frame.
int32_t current_frame_type();
uint32_t current_frame_start();

// The decoder (capture loop's thread): publishes a found frame, or {0, -1}
// at a reset.
void publish_frame(FrameHandover frame);
