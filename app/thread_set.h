// The five threads of a program run: creation with the real-time attribute
// (falling back to default scheduling where it is refused), joins by main,
// and bounded waits for a thread's end that other threads (the interrupt
// shutdown, the power-off sequence) can use without joining a second time.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

enum class ThreadId { input = 0, gpio, capture, render, audio };
constexpr int kThreadCount = 5;

// A thread body returns its result, which nobody uses.
using ThreadBody = int (*)();

// The bodies main starts. Defaults are the subsystems' thread entries; a
// test driver may replace one before app_run.
struct ThreadBodies {
  ThreadBody input;
  ThreadBody gpio;
  ThreadBody capture;
  ThreadBody render;
  ThreadBody audio;
};
extern ThreadBodies g_thread_bodies;

// Settings of the lifecycle that tests and the demo change; the viewer
// keeps the defaults.
struct LifecycleSettings {
  // Create the threads under SCHED_FIFO at the highest priority.
  std::atomic<bool> realtime{true};
  // Length of one second for every timed wait and sleep of the lifecycle
  // (main's waits, the interrupt shutdown, the power-off sequence). Tests
  // shorten it so no test waits for real seconds.
  std::atomic<int64_t> ns_per_second{1000000000};
  // Reads the clock the deadlines are measured on. Every deadline is taken
  // on CLOCK_MONOTONIC: a Pi has no clock of its own and steps the real-time
  // clock when the network time arrives, which would stretch or cut a wait.
  // Tests replace the reader to step the clocks.
  std::atomic<int (*)(clockid_t, timespec*)> read_clock{clock_gettime};
};
extern LifecycleSettings g_lifecycle;

// Fills attr for the five threads (step 12 of a run). Returns true when the
// attribute asks for real-time scheduling.
bool prepare_thread_attr(pthread_attr_t* attr);

// Called by main only. Creates the thread; when real-time scheduling is
// refused, says so once per run and creates it with default scheduling.
// Returns false when the thread could not be created at all; the slot then
// counts as ended.
bool start_thread(ThreadId id, const pthread_attr_t* attr);

// Called by main only: waits without limit until the thread's body has
// returned, then joins the thread, so that nothing of it still runs.
void join_thread(ThreadId id);

// Called by the sequence that ends the process, for every thread whose join
// main has not taken: joins it when its body has returned, otherwise
// detaches it (it is left to the process exit, and should it end first, it
// leaves nothing joinable behind).
void release_threads_at_exit();

// Any thread: waits until the thread's body has returned or the deadline
// (CLOCK_MONOTONIC now + seconds, scaled by g_lifecycle) has passed. Returns
// true when the thread has ended.
bool wait_thread_end(ThreadId id, double seconds);

bool thread_ended(ThreadId id);

// Sleeps for the given number of lifecycle seconds.
void lifecycle_sleep(double seconds);

// Called by main at the start of each run, when every slot has been joined.
void reset_thread_slots();
