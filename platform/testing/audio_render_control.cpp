// Accounting, call log, fault switches and holds of the audio back end: a
// watcher (platform/linux/audio_render_watch.h) installed before main.
#include "platform/testing/audio_render_control.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Collects what the audio back end reports through its watcher interface and hands it to tests as
// copies. One Control object, installed during static initialisation, receives each callback:
// counts and logs go in under one mutex, while the fault, holds and clock are atomics that the
// back end polls without it. Tests set those switches through the free functions, run the program,
// wait for the buffers to drain, then read the stats or the call log.
int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Calls made inside the client helper on its caller's behalf are not
// logged: the log shows what the program called.
thread_local int t_helper_depth = 0;

class Control final : public AudioRenderWatch {
 public:
  std::mutex lock;
  AudioRenderStats stats;          // under lock
  std::vector<std::string> calls;  // under lock
  std::atomic<AudioRenderFault> fault{AudioRenderFault::none};
  std::atomic<bool> hold{false};
  std::atomic<bool> hold_teardown{false};
  std::atomic<AudioRenderClock> clock{monotonic_ns};

  void call(const std::string& entry) override {
    // The depth is per thread, so a helper running on one thread does not hide calls that another
    // thread makes meanwhile. It is a counter and not a flag so that nested helpers work: after
    // enter, enter, leave it is still 1 and logging stays off. Each enter needs its leave on the
    // same thread.
    if (t_helper_depth > 0) return;
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(entry);
  }
  void helper_enter() override { ++t_helper_depth; }
  void helper_leave() override { --t_helper_depth; }

  // Only buffers_lost and frames_played add count; every other event moves its counters by one and
  // ignores it.
  void note(AudioRenderEvent event, uint32_t count) override {
    std::lock_guard<std::mutex> guard(lock);
    AudioRenderStats& s = stats;
    switch (event) {
      case AudioRenderEvent::client_made: ++s.clients_live; break;
      case AudioRenderEvent::client_freed: --s.clients_live; break;
      case AudioRenderEvent::core_init: ++s.omx_init_depth; break;
      case AudioRenderEvent::core_deinit: --s.omx_init_depth; break;
      case AudioRenderEvent::component_made: ++s.components_live; break;
      case AudioRenderEvent::component_freed: --s.components_live; break;
      case AudioRenderEvent::component_freed_busy: ++s.handles_freed_busy; break;
      case AudioRenderEvent::buffer_allocated:
        ++s.buffers_allocated;
        ++s.buffers_live;
        break;
      case AudioRenderEvent::buffer_freed:
        ++s.buffers_freed;
        --s.buffers_live;
        break;
      case AudioRenderEvent::buffer_freed_busy: ++s.bad_frees; break;
      case AudioRenderEvent::buffer_queued: ++s.buffers_queued; break;
      case AudioRenderEvent::buffer_refused: ++s.bad_queues; break;
      case AudioRenderEvent::buffer_played: ++s.buffers_played; break;
      case AudioRenderEvent::buffer_flushed: ++s.buffers_flushed; break;
      case AudioRenderEvent::buffer_dropped: ++s.buffers_dropped; break;
      case AudioRenderEvent::buffer_returned: ++s.buffers_returned; break;
      case AudioRenderEvent::buffer_returned_twice: ++s.double_returns; break;
      case AudioRenderEvent::buffers_lost: s.buffers_lost += count; break;
      case AudioRenderEvent::frames_played: s.frames_played += count; break;
      case AudioRenderEvent::input_taken: ++s.get_input_calls; break;
      case AudioRenderEvent::input_missing:
        // An empty-handed request is still a request: three input_taken and two input_missing give
        // 5 calls, 2 of them empty.
        ++s.get_input_calls;
        ++s.get_input_empty;
        break;
      case AudioRenderEvent::alsa_open: ++s.alsa_opens; break;
      case AudioRenderEvent::alsa_set_up: ++s.alsa_set_ups; break;
    }
  }

  void port_buffers_set(uint32_t count, uint32_t size) override {
    std::lock_guard<std::mutex> guard(lock);
    stats.port_buffer_count = count;
    stats.port_buffer_size = size;
  }
  void pcm_set(const OMX_AUDIO_PARAM_PCMMODETYPE& pcm) override {
    std::lock_guard<std::mutex> guard(lock);
    AudioRenderStats& s = stats;
    s.pcm_channels = pcm.nChannels;
    s.pcm_bits = pcm.nBitPerSample;
    s.pcm_rate = pcm.nSamplingRate;
    s.pcm_num_data = pcm.eNumData;
    s.pcm_endian = pcm.eEndian;
    s.pcm_interleaved = pcm.bInterleaved;
    s.pcm_mode = pcm.ePCMMode;
    // Only the first two channel positions are kept, whatever nChannels says.
    s.pcm_map[0] = pcm.eChannelMapping[0];
    s.pcm_map[1] = pcm.eChannelMapping[1];
  }
  void destination_set(const std::string& name) override {
    std::lock_guard<std::mutex> guard(lock);
    stats.destinations.push_back(name);
  }
  void device_opened(const std::string& device) override {
    std::lock_guard<std::mutex> guard(lock);
    stats.devices.push_back(device);
  }

  // Asking does not use the fault up, so each matching call fails until the fault is changed. One
  // value is stored, so setting a second fault replaces the first.
  bool fails(AudioRenderFault f) override { return fault.load() == f; }
  bool playback_held() override { return hold.load(); }
  void component_freeing() override {
    // A renderer that does not come back from its release, for the tests of
    // whoever waits for the releasing thread.
    while (hold_teardown.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int64_t now_ns() override { return clock.load()(); }
};

Control& control() {
  // Built on first use, so the installer below can reach it during static initialisation.
  static Control instance;
  return instance;
}

// Installed before main: every component of the program is watched from
// its first call.
[[maybe_unused]] const bool g_installed = [] {
  audio_render_set_watch(&control());
  return true;
}();

}  // namespace

void audio_render_fail_at(AudioRenderFault fault) { control().fault = fault; }
void audio_render_hold_playback(bool hold) { control().hold = hold; }
void audio_render_hold_teardown(bool hold) { control().hold_teardown = hold; }
void audio_render_set_clock(AudioRenderClock clock) {
  // A null pointer is never stored, because now_ns calls whatever it loads.
  control().clock = clock != nullptr ? clock : monotonic_ns;
}

void audio_render_reset() {
  Control& c = control();
  std::lock_guard<std::mutex> guard(c.lock);
  AudioRenderStats fresh;
  // Live counts carry over because their objects still exist: with 2 buffers live, starting from 0
  // would leave -2 once both were freed. The holds and the clock are not touched either.
  fresh.clients_live = c.stats.clients_live;
  fresh.components_live = c.stats.components_live;
  fresh.omx_init_depth = c.stats.omx_init_depth;
  fresh.buffers_live = c.stats.buffers_live;
  c.stats = fresh;
  c.calls.clear();
  c.fault = AudioRenderFault::none;
}

AudioRenderStats audio_render_stats() {
  Control& c = control();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.stats;
}

std::vector<std::string> audio_render_calls() {
  Control& c = control();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.calls;
}

bool audio_render_wait_drained(int timeout_ms) {
  Control& c = control();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(c.lock);
      const AudioRenderStats& s = c.stats;
      // Every accepted buffer ends in one of three ways, so 5 queued is drained at 3 played, 1
      // flushed and 1 dropped. With nothing queued it is true at once. Reset only when drained: a
      // buffer queued before a reset and played after it gives 0 against 1.
      if (s.buffers_queued == s.buffers_played + s.buffers_flushed + s.buffers_dropped) return true;
    }
    // Tested after the counts, so a time-out of 0 still checks once. The lock is released by now,
    // letting note record progress during the sleep.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
