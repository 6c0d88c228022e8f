// Worker threads with a bounded stop.
#include "capture/worker_thread.h"

#include <time.h>

#include <cerrno>

timespec monotonic_deadline(int64_t ns) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Keeps tv_nsec below one second, as timed waits require: 900000000 plus a wait of 1200000000
  // makes total 1100000000, so tv_sec grows by 2 and tv_nsec is 100000000.
  const int64_t total = static_cast<int64_t>(t.tv_nsec) + ns % 1000000000;
  t.tv_sec += static_cast<time_t>(ns / 1000000000 + total / 1000000000);
  t.tv_nsec = static_cast<long>(total % 1000000000);
  return t;
}

void init_monotonic_cond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

WorkerThread::WorkerThread() { init_monotonic_cond(&changed_); }

bool WorkerThread::start(void* (*body)(void*)) {
  // Joins a finished earlier thread before its handle in thread_ is overwritten.
  if (!wait_end(0)) return false;
  // Held across the creation: a body that ends at once blocks in finished() until done_ is stored
  // below, so its true is not overwritten.
  pthread_mutex_lock(&lock_);
  done_ = false;
  const bool created = pthread_create(&thread_, nullptr, body, nullptr) == 0;
  exists_ = created;
  done_ = !created;
  pthread_mutex_unlock(&lock_);
  return created;
}

void WorkerThread::finished() {
  pthread_mutex_lock(&lock_);
  done_ = true;
  pthread_cond_broadcast(&changed_);
  pthread_mutex_unlock(&lock_);
}

bool WorkerThread::wait_end(int64_t wait_ns) {
  const timespec deadline = monotonic_deadline(wait_ns);
  pthread_mutex_lock(&lock_);
  // Until the body has finished and one caller has joined the thread.
  while (exists_ && (!done_ || joining_)) {
    // After a timeout the state is still checked below, so a wait of 0 works as a poll.
    if (pthread_cond_timedwait(&changed_, &lock_, &deadline) == ETIMEDOUT) break;
  }
  if (!exists_) {
    pthread_mutex_unlock(&lock_);
    return true;
  }
  if (!done_ || joining_) {
    pthread_mutex_unlock(&lock_);
    return false;
  }
  // Reserves the join for this caller, since a thread may be joined only once; the lock is
  // released meanwhile so that other callers can still time out.
  joining_ = true;
  const pthread_t thread = thread_;
  pthread_mutex_unlock(&lock_);
  // The body has finished: the join waits no longer than its return.
  pthread_join(thread, nullptr);
  pthread_mutex_lock(&lock_);
  exists_ = false;
  joining_ = false;
  pthread_cond_broadcast(&changed_);
  pthread_mutex_unlock(&lock_);
  return true;
}
