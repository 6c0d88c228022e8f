// Thread slots of a program run. Each slot records whether its body has
// returned, under a small mutex/condition pair of its own, so that the
// interrupt shutdown and the power-off sequence can wait for a thread with a
// deadline while main waits for the same thread.
#include "app/thread_set.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>

#include "audio/audio_thread.h"
#include "capture/capture_loop.h"
#include "controls/gpio.h"
#include "controls/keyboard.h"
#include "core/services.h"
#include "display/render_loop.h"

ThreadBodies g_thread_bodies{input_thread, gpio_thread, capture_loop, render_loop, audio_thread};
LifecycleSettings g_lifecycle;

namespace {

struct ThreadSlot {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  bool ended = true;      // under lock: the body has returned (or never ran)
  bool unjoined = false;  // under lock: created, and nobody has taken its join
  pthread_t handle{};     // under lock
};

ThreadSlot g_slots[kThreadCount];
std::atomic<bool> g_refusal_reported{false};

ThreadSlot& slot(ThreadId id) { return g_slots[static_cast<int>(id)]; }

ThreadBody body_of(ThreadId id) {
  switch (id) {
    case ThreadId::input: return g_thread_bodies.input;
    case ThreadId::gpio: return g_thread_bodies.gpio;
    case ThreadId::capture: return g_thread_bodies.capture;
    case ThreadId::render: return g_thread_bodies.render;
    case ThreadId::audio: return g_thread_bodies.audio;
  }
  return nullptr;
}

void mark_ended(ThreadSlot& s) {
  pthread_mutex_lock(&s.lock);
  s.ended = true;
  pthread_cond_broadcast(&s.changed);
  pthread_mutex_unlock(&s.lock);
}

void* trampoline(void* arg) {
  auto id = static_cast<ThreadId>(reinterpret_cast<intptr_t>(arg));
  ThreadBody body = body_of(id);
  if (body) body();
  mark_ended(slot(id));
  return nullptr;
}

// A lifecycle duration in real nanoseconds.
int64_t scaled(int64_t duration_ns) {
  return static_cast<int64_t>(static_cast<double>(duration_ns) *
                              static_cast<double>(g_lifecycle.ns_per_second.load()) / 1e9);
}

}  // namespace

bool prepare_thread_attr(pthread_attr_t* attr) {
  pthread_attr_init(attr);
  if (!g_lifecycle.realtime.load()) return false;
  sched_param param{};
  param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_attr_setschedpolicy(attr, SCHED_FIFO);
  pthread_attr_setschedparam(attr, &param);
  pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED);
  return true;
}

bool start_thread(ThreadId id, const pthread_attr_t* attr) {
  ThreadSlot& s = slot(id);
  pthread_mutex_lock(&s.lock);
  s.ended = false;
  pthread_mutex_unlock(&s.lock);
  void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(id));
  pthread_t handle;
  int rc = pthread_create(&handle, attr, trampoline, arg);
  if (rc == EPERM || rc == EINVAL) {
    // Real-time scheduling refused (no CAP_SYS_NICE, or an RT budget of 0):
    // the viewer still works, only with ordinary scheduling.
    if (!g_refusal_reported.exchange(true)) {
      puts("real-time scheduling refused: threads run with default scheduling.");
    }
    rc = pthread_create(&handle, nullptr, trampoline, arg);
  }
  if (rc != 0) {
    errno = rc;
    perror("ERR: pthread_create");
    mark_ended(s);
    return false;
  }
  // Joinable: a body that has returned is not a finished thread, since the
  // graphics and sound libraries free their per-thread state in its exit.
  // Whoever takes the join (main, or the sequence that ends the process)
  // waits for that; every other wait goes through the ended flag.
  pthread_mutex_lock(&s.lock);
  s.handle = handle;
  s.unjoined = true;
  pthread_mutex_unlock(&s.lock);
  return true;
}

void join_thread(ThreadId id) {
  ThreadSlot& s = slot(id);
  pthread_mutex_lock(&s.lock);
  while (!s.ended) pthread_cond_wait(&s.changed, &s.lock);
  const bool mine = s.unjoined;
  s.unjoined = false;
  const pthread_t handle = s.handle;
  pthread_mutex_unlock(&s.lock);
  // Not ours: the sequence that ends the process has taken it; main parks.
  if (mine) pthread_join(handle, nullptr);
}

void release_threads_at_exit() {
  for (ThreadSlot& s : g_slots) {
    pthread_mutex_lock(&s.lock);
    const bool mine = s.unjoined;
    s.unjoined = false;
    const bool ended = s.ended;
    const pthread_t handle = s.handle;
    pthread_mutex_unlock(&s.lock);
    if (!mine) continue;
    if (ended) {
      pthread_join(handle, nullptr);
    } else {
      pthread_detach(handle);
    }
  }
}

bool wait_thread_end(ThreadId id, int64_t timeout_ns) {
  ThreadSlot& s = slot(id);
  const timespec deadline = timespec_of_ns(clock_now_ns() + scaled(timeout_ns));
  pthread_mutex_lock(&s.lock);
  while (!s.ended) {
    if (pthread_cond_clockwait(&s.changed, &s.lock, CLOCK_MONOTONIC, &deadline) == ETIMEDOUT) break;
  }
  const bool ended = s.ended;
  pthread_mutex_unlock(&s.lock);
  return ended;
}

bool thread_ended(ThreadId id) {
  ThreadSlot& s = slot(id);
  pthread_mutex_lock(&s.lock);
  const bool ended = s.ended;
  pthread_mutex_unlock(&s.lock);
  return ended;
}

void lifecycle_sleep(int64_t duration_ns) { sleep_for_ns(scaled(duration_ns)); }

void reset_thread_slots() { g_refusal_reported = false; }
