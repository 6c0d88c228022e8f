// What the program as a whole lends the subsystems below it, in one record:
// the clock and the sleep every timed step uses, and the steps that reach up
// into the program (the halt command, the capture's rate change, the audio
// output switch, the settings save, the power-off). Time is in nanoseconds
// throughout.
//
// The time entries start as the real clock and sleep. The upward entries
// start empty: a call through an empty one does nothing (and returns 0).
// app fills them as a run starts (app/services.h); tests put recorders in
// any entry, before the threads that use it start.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMs = 1000000;

struct Services {
  // The reading of `clock` in nanoseconds. Every deadline and measured time
  // is taken on CLOCK_MONOTONIC: a Pi has no clock of its own and steps the
  // real-time clock when the network time arrives.
  std::atomic<int64_t (*)(clockid_t clock)> clock_ns;
  // Sleeps for the duration (the whole of it, across signals).
  std::atomic<void (*)(int64_t duration_ns)> sleep_ns;

  // Runs the halt command ("shutdown -h now&"); the one place it is run.
  std::atomic<void (*)(const char* command)> halt;
  // The capture's run-time rate change (capture/mode_word.h).
  std::atomic<void (*)(uint8_t code)> change_rate;
  // Switches the audio destination (audio/renderer.h); 0 when it could not.
  std::atomic<int (*)(int32_t output)> switch_audio_output;
  // The menu exit item's save of the settings file (app/settings_file.h).
  std::atomic<void (*)()> save_settings;
  // The power-off sequence (app/power_off.h); does not return once it runs.
  std::atomic<void (*)()> power_off;
};

extern Services g_services;

// The real clock and sleep, for a test's stand-in to fall back on.
int64_t real_clock_ns(clockid_t clock);
void real_sleep_ns(int64_t duration_ns);

// Calls through the record.
inline int64_t clock_now_ns() { return g_services.clock_ns.load()(CLOCK_MONOTONIC); }
inline void sleep_for_ns(int64_t duration_ns) { g_services.sleep_ns.load()(duration_ns); }

inline void service_halt(const char* command) {
  if (auto fn = g_services.halt.load()) fn(command);
}
inline void service_change_rate(uint8_t code) {
  if (auto fn = g_services.change_rate.load()) fn(code);
}
inline int service_switch_audio_output(int32_t output) {
  auto fn = g_services.switch_audio_output.load();
  return fn ? fn(output) : 0;
}
inline void service_save_settings() {
  if (auto fn = g_services.save_settings.load()) fn();
}
inline void service_power_off() {
  if (auto fn = g_services.power_off.load()) fn();
}

// A point in time as the pthread and clock calls take it.
inline timespec timespec_of_ns(int64_t ns) {
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}
