// A disk for the screenshot and recording writers behind g_capture_disk:
// the real calls into a test's folder, with the clocks set by the test, a
// gate that holds every write (a disk that does not keep up), a size after
// which writes fail as on a full disk, and the threads that made any call.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "capture/capture_files.h"

namespace qvtest {

struct FakeDisk {
  std::mutex mutex;
  std::condition_variable changed;
  // Everything below under mutex.
  bool gate_open = true;    // false: writes wait until it opens
  int64_t full_after = -1;  // bytes the disk takes in all; -1 no limit
  int64_t taken = 0;        // bytes written so far
  int writes_held = 0;      // writes waiting at the closed gate
  int closes = 0;
  std::set<std::thread::id> threads;
  int64_t wall_ns = 0;       // CLOCK_REALTIME
  int64_t monotonic_ns = 0;  // CLOCK_MONOTONIC

  void note() { threads.insert(std::this_thread::get_id()); }

  // Waits (bounded, so a broken writer cannot hang the test) until pred holds
  // under the lock.
  template <typename Pred>
  bool wait(Pred pred, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, bound, pred);
  }
  void open_gate() {
    std::lock_guard<std::mutex> hold(mutex);
    gate_open = true;
    changed.notify_all();
  }
  void advance(int64_t ns) {
    std::lock_guard<std::mutex> hold(mutex);
    monotonic_ns += ns;
  }
};

inline FakeDisk& fake_disk() {
  static FakeDisk disk;
  return disk;
}

namespace fake_disk_calls {

inline int make_dir(const char* path, mode_t mode) {
  {
    std::lock_guard<std::mutex> hold(fake_disk().mutex);
    fake_disk().note();
  }
  return real_capture_disk().make_dir(path, mode);
}
inline int open_file(const char* path, int flags, mode_t mode) {
  {
    std::lock_guard<std::mutex> hold(fake_disk().mutex);
    fake_disk().note();
  }
  return real_capture_disk().open_file(path, flags, mode);
}
inline ssize_t write_file(int fd, const void* data, size_t length) {
  FakeDisk& d = fake_disk();
  std::unique_lock<std::mutex> hold(d.mutex);
  d.note();
  ++d.writes_held;
  d.changed.notify_all();
  d.changed.wait(hold, [&] { return d.gate_open; });
  --d.writes_held;
  size_t n = length;
  if (d.full_after >= 0) {
    const int64_t room = d.full_after - d.taken;
    if (room <= 0) {
      errno = ENOSPC;
      return -1;
    }
    // A full disk first takes what still fits, then refuses.
    if (static_cast<int64_t>(n) > room) n = static_cast<size_t>(room);
  }
  const ssize_t done = real_capture_disk().write_file(fd, data, n);
  if (done > 0) d.taken += done;
  d.changed.notify_all();
  return done;
}
inline int truncate_file(int fd, off_t length) {
  {
    std::lock_guard<std::mutex> hold(fake_disk().mutex);
    fake_disk().note();
  }
  return real_capture_disk().truncate_file(fd, length);
}
inline int sync_file(int) {
  {
    std::lock_guard<std::mutex> hold(fake_disk().mutex);
    fake_disk().note();
  }
  return 0;  // nothing to wait for in a test's folder
}
inline int close_file(int fd) {
  const int r = real_capture_disk().close_file(fd);
  std::lock_guard<std::mutex> hold(fake_disk().mutex);
  fake_disk().note();
  ++fake_disk().closes;
  fake_disk().changed.notify_all();
  return r;
}
inline int remove_file(const char* path) {
  {
    std::lock_guard<std::mutex> hold(fake_disk().mutex);
    fake_disk().note();
  }
  return real_capture_disk().remove_file(path);
}
inline int64_t clock_ns(clockid_t clock) {
  std::lock_guard<std::mutex> hold(fake_disk().mutex);
  return clock == CLOCK_REALTIME ? fake_disk().wall_ns : fake_disk().monotonic_ns;
}

}  // namespace fake_disk_calls

// Installs the fake with a clean state, before the writer threads start.
// 2024-03-05 06:07:08 UTC is the wall clock; the tests run with TZ=UTC.
inline void install_fake_disk() {
  setenv("TZ", "UTC", 1);
  tzset();
  FakeDisk& d = fake_disk();
  {
    std::lock_guard<std::mutex> hold(d.mutex);
    d.gate_open = true;
    d.full_after = -1;
    d.taken = 0;
    d.writes_held = 0;
    d.closes = 0;
    d.threads.clear();
    d.wall_ns = 1709618828LL * 1000000000;
    d.monotonic_ns = 5000000000LL;
  }
  using namespace fake_disk_calls;
  g_capture_disk = {make_dir,  open_file,  write_file,  truncate_file,
                    sync_file, close_file, remove_file, clock_ns};
}

inline void restore_capture_disk() { g_capture_disk = real_capture_disk(); }

}  // namespace qvtest
