// Accounting, call log and fault switches of the audio renderer stand-in.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/audio_render_trace.h"

namespace {

// Keeps the counters and call log under one mutex, while the fault, the two holds and the clock
// are atomics read without it. Renderer code reports through the render_trace functions; the
// audio_render functions set the switches and hand back copies. render_trace_stats returns a bare
// reference, so its caller must hold render_trace_lock, as render_trace_update does.
std::mutex g_lock;
AudioRenderStats g_stats;
std::vector<std::string> g_calls;
std::atomic<AudioRenderFault> g_fault{AudioRenderFault::none};
std::atomic<bool> g_hold{false};
std::atomic<bool> g_hold_teardown{false};

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::atomic<AudioRenderClock> g_clock{monotonic_ms};
// A depth, not a flag: with two nested RenderTraceInner scopes, leaving the inner one goes from 2
// to 1 and logging stays off.
thread_local int t_inner_depth = 0;

}  // namespace

std::mutex& render_trace_lock() { return g_lock; }
AudioRenderStats& render_trace_stats() { return g_stats; }

void render_trace_call(const std::string& entry) {
  if (t_inner_depth > 0) return;
  // The mutex is not recursive, so calling this from inside a render_trace_update change would
  // deadlock.
  std::lock_guard<std::mutex> hold(g_lock);
  g_calls.push_back(entry);
}

bool render_trace_fault(AudioRenderFault fault) { return g_fault.load() == fault; }
bool render_trace_held() { return g_hold.load(); }
bool render_trace_teardown_held() { return g_hold_teardown.load(); }
int64_t render_trace_now_ms() { return g_clock.load()(); }

RenderTraceInner::RenderTraceInner() { ++t_inner_depth; }
RenderTraceInner::~RenderTraceInner() { --t_inner_depth; }

void audio_render_fail_at(AudioRenderFault fault) { g_fault = fault; }
void audio_render_hold_playback(bool hold) { g_hold = hold; }
void audio_render_hold_teardown(bool hold) { g_hold_teardown = hold; }
void audio_render_set_clock(AudioRenderClock clock) { g_clock = clock != nullptr ? clock : monotonic_ms; }

void audio_render_reset() {
  std::lock_guard<std::mutex> hold(g_lock);
  AudioRenderStats fresh;
  // Live counts and the init depth describe objects that still exist, so they survive while the
  // other totals start afresh.
  fresh.clients_live = g_stats.clients_live;
  fresh.components_live = g_stats.components_live;
  fresh.omx_init_depth = g_stats.omx_init_depth;
  fresh.buffers_live = g_stats.buffers_live;
  g_stats = fresh;
  g_calls.clear();
  g_fault = AudioRenderFault::none;
}

AudioRenderStats audio_render_stats() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_stats;
}

std::vector<std::string> audio_render_calls() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_calls;
}

bool audio_render_wait_drained(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      // Drained means every queued buffer is accounted for: 5 queued matches 3 played, 1 flushed
      // and 1 dropped.
      if (g_stats.buffers_queued ==
          g_stats.buffers_played + g_stats.buffers_flushed + g_stats.buffers_dropped) {
        return true;
      }
    }
    // Tested after the counters, so a timeout of 0 still gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
