// Where the audio back end (the client helper, the IL core and the
// "audio_render" component) lets a watcher look in and steer it. Test
// support builds its accounting, call log, fault switches and holds on it
// (platform/testing/audio_render_control.h). The viewer installs no watcher:
// each point below is then one empty check, and the playback thread waits
// for work without looking at any hold.
#pragma once

#include <cstdint>
#include <string>

#include "platform/omx_il.h"

// The steps a watcher can make fail.
enum class AudioRenderFault {
  none,
  client_init,          // ilclient_init returns none
  omx_init,             // OMX_Init fails
  create_component,     // ilclient_create_component fails
  get_port_definition,  // OMX_GetParameter of the port definition fails
  set_port_definition,  // OMX_SetParameter of the port definition fails
  set_pcm,              // OMX_SetParameter of the PCM mode fails
  enable_port_buffers,  // ilclient_enable_port_buffers fails half-way
  alsa_fixed_rate,      // the ALSA device takes 48000 Hz only, as a hw: device may
};

// What the back end reports as it happens.
enum class AudioRenderEvent {
  client_made,
  client_freed,
  core_init,    // an OMX_Init nested
  core_deinit,  // ... and its OMX_Deinit
  component_made,
  component_freed,
  component_freed_busy,  // freed before it reached Loaded
  buffer_allocated,
  buffer_freed,
  buffer_freed_busy,      // FreeBuffer of a buffer the component still held (refused)
  buffer_queued,          // accepted by EmptyThisBuffer
  buffer_refused,         // EmptyThisBuffer refused (not held, wrong state)
  buffer_played,          // handed to ALSA and returned
  buffer_flushed,         // returned unplayed on leaving Executing
  buffer_dropped,         // returned unplayed: no ALSA device
  buffer_returned,        // arrived on the client helper's free list
  buffer_returned_twice,  // ... while it was already there
  buffers_lost,           // `count` buffers not back when their port was disabled
  frames_played,          // `count` sample frames ALSA took
  input_taken,            // ilclient_get_input_buffer found a free buffer
  input_missing,          // ... found none
  alsa_open,              // an ALSA device open tried
  alsa_set_up,            // a PCM set-up tried
};

class AudioRenderWatch {
 public:
  virtual ~AudioRenderWatch() = default;
  // A call of the client helper or of the component, as the log names it
  // ("OMX_SetParameter 0x4000002"); calls the helper makes on its caller's
  // behalf come between helper_enter and helper_leave on the same thread.
  virtual void call(const std::string& entry) = 0;
  virtual void helper_enter() = 0;
  virtual void helper_leave() = 0;
  virtual void note(AudioRenderEvent event, uint32_t count) = 0;
  // Values the component accepted, and the ALSA devices it opened.
  virtual void port_buffers_set(uint32_t count, uint32_t size) = 0;
  virtual void pcm_set(const OMX_AUDIO_PARAM_PCMMODETYPE& pcm) = 0;
  virtual void destination_set(const std::string& name) = 0;
  virtual void device_opened(const std::string& device) = 0;
  // Whether the step is to fail now.
  virtual bool fails(AudioRenderFault fault) = 0;
  // While true the playback thread leaves queued buffers queued; it looks
  // again every 20 ms.
  virtual bool playback_held() = 0;
  // Called as a component is freed, before anything of it goes; may block
  // (a renderer stuck in its teardown).
  virtual void component_freeing() = 0;
  // The clock, in nanoseconds, by which a component spaces its retries of a
  // device that failed.
  virtual int64_t now_ns() = 0;
};

// Any thread; nullptr removes the watcher. The watcher must outlive every
// component.
void audio_render_set_watch(AudioRenderWatch* watch);
AudioRenderWatch* audio_render_watch();

// The points, for the back end's own files.
inline void watch_call(const char* name) {
  if (AudioRenderWatch* w = audio_render_watch()) w->call(name);
}
template <typename Text>
inline void watch_call(Text&& make_entry) {
  if (AudioRenderWatch* w = audio_render_watch()) w->call(make_entry());
}
inline void watch_note(AudioRenderEvent event, uint32_t count = 1) {
  if (AudioRenderWatch* w = audio_render_watch()) w->note(event, count);
}
inline bool watch_fails(AudioRenderFault fault) {
  AudioRenderWatch* w = audio_render_watch();
  return w != nullptr && w->fails(fault);
}

// Marks the calls the client helper makes on its caller's behalf.
class WatchHelperScope {
 public:
  WatchHelperScope() : watch_(audio_render_watch()) {
    if (watch_ != nullptr) watch_->helper_enter();
  }
  ~WatchHelperScope() {
    if (watch_ != nullptr) watch_->helper_leave();
  }
  WatchHelperScope(const WatchHelperScope&) = delete;
  WatchHelperScope& operator=(const WatchHelperScope&) = delete;

 private:
  AudioRenderWatch* watch_;
};
