// Frame decoder: appends stream buffers to the CaptureRing, finds and
// validates whole frames and publishes where the last one starts.
#pragma once

#include <pthread.h>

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

// Type of the last found frame: -1 none, 1 upper, 2 lower, 4 both (acquire).
int32_t current_frame_type();

// Ring offset of line record 0 of the last found frame (acquire; published
// after that frame's bytes).
uint32_t current_frame_start();
