// Frame decoder: appends stream buffers to the CaptureRing, finds and
// validates whole frames and publishes where the last one starts (the ring,
// the hand-over and the stream formats are in core/).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/frame_handover.h"
#include "core/stream_format.h"

// Capture loop's thread only. Returns 0 when the stream is disabled (the
// buffer is dropped), else 1. length must be below 4 MiB.
int decode_stream(const uint8_t* buffer, uint32_t length, pthread_cond_t* frame_cond_p,
                  pthread_cond_t* audio_cond_p);

// Capture loop or input thread: stop accepting buffers and reset the decoder
// with `code` at the next accepted buffer.
void request_decoder_reset(uint8_t code);
void set_stream_enabled(int32_t flag);

// Decoder's own recovery after too many failed validations: two 50 ms
// pauses through the services' sleep.
void restart_stream();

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

// Called on the capture loop's thread for every frame found, after
// frame_start/frame_type are published and before the conditions are
// signalled (the offline decoder extracts each frame there). nullptr
// removes it.
using FrameObserver = void (*)(void* context);
void set_frame_observer(FrameObserver observer, void* context);
