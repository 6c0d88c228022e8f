// Frame decoder: appends stream buffers to the CaptureRing, finds and
// validates whole frames and publishes where the last one starts.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

constexpr uint32_t kRingBytes = 4194304;  // 4 MiB
constexpr uint32_t kRingMask = 0x3FFFFF;

// 4 MiB of stream data plus 4 mirror bytes that repeat bytes 0-3, so a
// 32-bit read starting in the last three bytes sees the wrapped bytes.
// Written only by the capture loop's thread; read in place by the render
// loop and the audio thread.
extern uint8_t capture_ring[kRingBytes + 4];

// Capture loop's thread only. Returns 0 when the stream is disabled (the
// buffer is dropped), else 1. length must be below 4 MiB.
int decode_stream(const uint8_t* buffer, uint32_t length, pthread_cond_t* frame_cond_p,
                  pthread_cond_t* audio_cond_p);

// Capture loop or input thread: stop accepting buffers and reset the decoder
// with `code` at the next accepted buffer.
void request_decoder_reset(uint8_t code);
void set_stream_enabled(int32_t flag);

// Decoder's own recovery after too many failed validations.
void restart_stream();

// The hand-over of the last found frame: the ring offset of its line record
// 0 and its type (-1 none, 1 upper, 2 lower, 4 both). The decoder publishes
// the two as one value (release, after the frame's bytes), so a reader that
// takes it once (acquire) gets the start and the type of the same frame and
// sees that frame's bytes. Aligned to its size, so that clang too reads and
// writes it with one 64-bit access where the processor has one (for an
// 8-byte record of 4-byte alignment it calls libatomic's locked copy).
struct alignas(8) FrameHandover {
  uint32_t frame_start;
  int32_t frame_type;
};
FrameHandover current_frame();

// One half of current_frame() each. A reader that needs both takes
// current_frame() once: two calls may straddle a newly found frame.
int32_t current_frame_type();
uint32_t current_frame_start();

// Stream control words. Written by request_decoder_reset/set_stream_enabled
// (capture loop, input thread) and restart_stream; read by the decoder on
// entry, so a change takes effect with the next buffer.
struct StreamControl {
  std::atomic<int32_t> stream_enabled{0};
  std::atomic<uint8_t> requested_code{0};
  std::atomic<int32_t> reset_pending{0};
  std::atomic<uint8_t> active_code{0};  // written by the decoder at a reset
};
extern StreamControl g_stream_control;

// The decoder's own position words (capture loop's thread only; frame_start
// here is the decoder's copy, readers use current_frame_start()).
struct DecoderState {
  uint32_t miss_count;
  uint32_t frame_start;
  uint32_t write_pos;
  uint32_t synced;
  uint32_t read_pos;
  uint32_t available;
};
// Copy of the state for tests and diagnostics (capture loop's thread).
DecoderState decoder_state();

// Byte sizes and masks of one (decode_mode, rate code) combination.
struct StreamFormat {
  int32_t mode;
  uint8_t code;
  uint32_t record_bytes;
  uint32_t frame_bytes;
  uint32_t sync_mask;
  uint32_t marker_mask;
  uint32_t validation_depth;
};
// The row for (mode, code), or nullptr for a combination the board never
// sends (mode 3 with code 14) or an unknown value.
const StreamFormat* stream_format(int32_t mode, uint8_t code);

// The two 50 ms pauses of restart_stream go through this hook; tests
// install one that returns at once. nullptr restores the real sleep.
using DecoderSleepHook = void (*)(uint32_t microseconds);
void set_decoder_sleep_hook(DecoderSleepHook hook);

// Called on the capture loop's thread for every frame found, after
// frame_start/frame_type are published and before the conditions are
// signalled (the offline decoder extracts each frame there). nullptr
// removes it.
using FrameObserver = void (*)(void* context);
void set_frame_observer(FrameObserver observer, void* context);
