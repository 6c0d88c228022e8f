// A worker thread that main starts for a run and stops with a bounded wait
// (the screenshot and recording writers): one that does not end in time is
// left behind, and the next start joins it once it has ended, or refuses
// while it still runs.
#pragma once

#include <pthread.h>

#include <cstdint>

class WorkerThread {
 public:
  WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Main. false when the thread could not be created, or the one of the
  // last run still runs.
  bool start(void* (*body)(void*));

  // The body, as its last step.
  void finished();

  // Main, the interrupt shutdown or the power-off sequence (several may
  // wait at once): waits at most wait_ns (CLOCK_MONOTONIC) for the body to
  // finish; one of the callers then joins it. true when it has ended (or
  // never ran).
  bool wait_end(int64_t wait_ns);

 private:
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_;
  // Under lock_.
  bool done_ = true;      // the body has finished
  bool exists_ = false;   // a thread not yet joined
  bool joining_ = false;  // a caller is joining it
  pthread_t thread_{};
};

// A CLOCK_MONOTONIC deadline ns from now, for timed waits on conditions
// made with that clock.
timespec monotonic_deadline(int64_t ns);

// Initialises a condition that times its waits on CLOCK_MONOTONIC.
void init_monotonic_cond(pthread_cond_t* cond);
