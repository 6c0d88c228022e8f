// Shared by the client helper, the IL core and the audio_render component of
// the stand-in: the accounting and fault switches behind
// platform/audio_render_control.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/audio_render_control.h"

std::mutex& render_trace_lock();
// Under render_trace_lock().
AudioRenderStats& render_trace_stats();

template <typename F>
void render_trace_update(F&& change) {
  std::lock_guard<std::mutex> hold(render_trace_lock());
  change(render_trace_stats());
}

// Appends to the call log unless the call comes from inside the client
// helper (ilclient functions log themselves, not the component calls they
// make on the program's behalf).
void render_trace_call(const std::string& entry);
// True when the named call is to fail now.
bool render_trace_fault(AudioRenderFault fault);
bool render_trace_held();
bool render_trace_teardown_held();
// Milliseconds on the clock of audio_render_set_clock.
int64_t render_trace_now_ms();

// Marks the current thread as running inside the client helper.
class RenderTraceInner {
 public:
  RenderTraceInner();
  ~RenderTraceInner();
  RenderTraceInner(const RenderTraceInner&) = delete;
  RenderTraceInner& operator=(const RenderTraceInner&) = delete;
};
