// Controls and accounting of the audio back end, for tests: which call to
// fail, holding playback back, the log of the calls the program made, and
// counts of every buffer movement. Test support: built on the back end's
// watcher (platform/linux/audio_render_watch.h), which a program linking this
// library has installed from its start; rpi_quillon_view links none of it.
//
// Device settings of the stand-in (read when the component is created):
//   QUILLON_AUDIO_HDMI   ALSA device played for destination "hdmi"
//   QUILLON_AUDIO_LOCAL  ALSA device played for destination "local"
// Both default to "default". On a machine without a sound card use "null",
// or tee:null,'/path/out.wav',wav to record exactly what was played.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/audio_render_watch.h"

struct AudioRenderStats {
  // Objects alive now.
  int32_t clients_live = 0;
  int32_t components_live = 0;
  int32_t omx_init_depth = 0;
  int32_t buffers_live = 0;  // allocated and not yet freed
  // Buffer movements since the last reset.
  uint32_t buffers_allocated = 0;
  uint32_t buffers_freed = 0;
  uint32_t buffers_queued = 0;    // accepted by EmptyThisBuffer
  uint32_t buffers_played = 0;    // handed to ALSA and returned
  uint32_t buffers_flushed = 0;   // returned unplayed on leaving Executing
  uint32_t buffers_dropped = 0;   // returned unplayed: no ALSA device
  uint32_t buffers_returned = 0;  // arrivals on the client's free list
  uint32_t frames_played = 0;     // sample frames ALSA accepted
  uint32_t get_input_calls = 0;   // ilclient_get_input_buffer calls
  uint32_t get_input_empty = 0;   // ... that found no free buffer
  uint32_t alsa_opens = 0;        // ALSA device opens tried (successful or not)
  uint32_t alsa_set_ups = 0;      // PCM set-ups tried (successful or not)
  // Faults of the users of the component, which must stay 0.
  uint32_t double_returns = 0;      // a buffer came back that was already free
  uint32_t bad_queues = 0;          // EmptyThisBuffer refused (not held, wrong state)
  uint32_t buffers_lost = 0;        // not back on the free list when its port was disabled
  uint32_t bad_frees = 0;           // FreeBuffer of a buffer the component still held
  uint32_t handles_freed_busy = 0;  // component freed before it reached Loaded
  // Last values the component accepted.
  uint32_t port_buffer_count = 0;
  uint32_t port_buffer_size = 0;
  uint32_t pcm_channels = 0;
  uint32_t pcm_bits = 0;
  uint32_t pcm_rate = 0;
  uint32_t pcm_num_data = 0;
  uint32_t pcm_endian = 0;
  uint32_t pcm_interleaved = 0;
  uint32_t pcm_mode = 0;
  uint32_t pcm_map[2] = {0, 0};
  std::vector<std::string> destinations;  // every destination set, in order
  std::vector<std::string> devices;       // every ALSA device opened, in order
};

// Any thread. The fault stays until it is set back to none.
void audio_render_fail_at(AudioRenderFault fault);
// Any thread. While held, the playback thread leaves queued buffers queued.
void audio_render_hold_playback(bool hold);
// Any thread. While held, freeing a component (the end of the client's
// clean-up) does not return, as a renderer stuck in its teardown.
void audio_render_hold_teardown(bool hold);
// Any thread. The clock, in nanoseconds, by which a component spaces its
// retries of a device that failed; nullptr restores the monotonic clock.
using AudioRenderClock = int64_t (*)();
void audio_render_set_clock(AudioRenderClock clock);
// Any thread. Clears the counts of movements, the call log and the fault;
// the counts of live objects stay.
void audio_render_reset();
AudioRenderStats audio_render_stats();
// Calls into the client helper and the component made by the program, in
// order ("ilclient_init", "OMX_SetParameter 0x4000002", ...). Buffer
// retrieval and queueing are only counted.
std::vector<std::string> audio_render_calls();
// Waits until no component has a buffer queued or playing; false after
// timeout_ms.
bool audio_render_wait_drained(int timeout_ms);
