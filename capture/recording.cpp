// Recording of the board's stream. The capture loop's thread copies each
// reaped transfer into a ring of bytes and the writer thread takes them to
// the file, so the capture never waits for the disk:
//
//  - The ring holds positions counted from the recording's start: the
//    capture loop advances `head` (release) after its copy, the writer
//    advances `tail` (release) after each complete write. Bytes that do not
//    fit end the recording (the capture loop sets `overflow` and takes no
//    more); the writer then writes what the ring holds and closes the file.
//  - Where the stream changes its format (a new capture mode or rate code),
//    the capture loop queues a boundary at that position; the writer ends
//    the file there and starts the next one with the new header. The first
//    bytes of a recording carry a boundary too: the file is opened when the
//    first bytes arrive, with the format they come in.
//  - Stopping closes the tap with a handshake: the writer clears `tap_open`
//    and waits until the capture loop is not inside a copy (`tap_busy`);
//    both sides use sequentially consistent order, so either the copy saw
//    the tap closed or the writer sees it busy. After that `head` is final.
#include "capture/recording.h"

#include <pthread.h>
#include <time.h>

#include <sched.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capture/capture_files.h"
#include "capture/capture_state.h"
#include "capture/worker_thread.h"
#include "core/options.h"

RecordingSettings g_recording_settings;

namespace {

constexpr uint32_t kMaxBufferBytes = 32u << 20;
constexpr uint32_t kMinBufferBytes = 64u << 10;
constexpr uint32_t kBoundaryCount = 64;
// The writer's writes, each a "complete write" the file is kept whole to.
constexpr size_t kWriteBytes = 1u << 20;
constexpr double kMiB = 1048576.0;

// Static, so the capture loop copies into memory that exists for the whole
// process (a writer left behind at a run's end cannot free it under the next
// run's capture loop); its pages are touched by the writer before the first
// recording takes bytes.
alignas(64) uint8_t g_ring[kMaxBufferBytes];

struct Boundary {
  uint64_t position;
  int32_t mode;
  int32_t code;
};
// Written by the capture loop's thread, published by bound_head (release).
Boundary g_bounds[kBoundaryCount];

// The tap. Capture loop's thread: head, bound_head, overflow, tap_busy.
// Writer: tail, bound_tail, tap_open, capacity and generation (the last two
// only while the tap is closed).
std::atomic<uint64_t> g_head{0};
std::atomic<uint64_t> g_tail{0};
std::atomic<uint32_t> g_bound_head{0};
std::atomic<uint32_t> g_bound_tail{0};
std::atomic<uint32_t> g_capacity{kMinBufferBytes};
std::atomic<uint32_t> g_generation{0};
std::atomic<int32_t> g_tap_open{0};
std::atomic<int32_t> g_tap_busy{0};
std::atomic<int32_t> g_overflow{0};

// The capture loop's view of the recording it copies for (its thread only):
// the generation it has queued the first boundary for, and the format of
// the bytes it copied last.
uint32_t g_tap_generation = 0;
int32_t g_tap_mode = 0;
int32_t g_tap_code = 0;

// Requests to the writer, under g_lock.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake;
bool g_wake_made = false;  // main
int g_toggles = 0;
bool g_stream_end = false;
bool g_quit = false;

WorkerThread g_writer;
// Read by the key and the capture loop's end: a writer runs in this run.
std::atomic<int32_t> g_writer_running{0};

enum class End { stopped, cannot_keep_up, disk_failed };

// The writer thread's own state.
struct Writer {
  bool on = false;  // a recording is under way (the tap open, or the rest to write)
  int fd = -1;
  CaptureFileName name{};
  uint64_t file_bytes = 0;  // bytes in the file after its complete writes
  int64_t started_ns = 0;   // CLOCK_MONOTONIC, at the file's start
  uint64_t tail = 0;
  uint32_t bound_tail = 0;
  uint32_t touched = 0;  // ring bytes whose pages have been touched
  int files = 0;         // files started by the recording under way
};
Writer g_w;

uint32_t buffer_capacity() {
  // A power of two, so positions map into the ring with a mask.
  uint32_t want = std::clamp(g_recording_settings.buffer_bytes.load(), kMinBufferBytes, kMaxBufferBytes);
  uint32_t capacity = kMinBufferBytes;
  while (capacity * 2 <= want) capacity *= 2;
  return capacity;
}

// Writer: the capture loop takes no more bytes once this returns.
void close_tap() {
  g_tap_open.store(0, std::memory_order_seq_cst);
  while (g_tap_busy.load(std::memory_order_seq_cst)) sched_yield();
}

int64_t now_ns() { return g_capture_disk.clock_ns(CLOCK_MONOTONIC); }

// Ends the file with its one line. The length it shows runs from the file's
// start to `last_ns`, when it took its last bytes (the writing of what is
// left and the flush to the disk come after).
void finish_file(End end, int error, int64_t last_ns) {
  if (g_w.fd < 0) return;
  if (end == End::disk_failed) {
    // A write that failed part way leaves part of its bytes behind; the file
    // is cut back to its last complete write.
    g_capture_disk.truncate_file(g_w.fd, static_cast<off_t>(g_w.file_bytes));
  }
  g_capture_disk.sync_file(g_w.fd);
  g_capture_disk.close_file(g_w.fd);
  g_w.fd = -1;
  const double mib = static_cast<double>(g_w.file_bytes) / kMiB;
  const double seconds = static_cast<double>(last_ns - g_w.started_ns) / 1e9;
  switch (end) {
    case End::stopped: printf("recording stopped: %.1f MiB, %.1f s\n", mib, seconds); break;
    case End::cannot_keep_up:
      printf("recording stopped, the disk cannot keep up: %.1f MiB, %.1f s\n", mib, seconds);
      break;
    case End::disk_failed:
      if (error == ENOSPC || error == EDQUOT) {
        printf("recording stopped, the disk is full: %.1f MiB, %.1f s\n", mib, seconds);
      } else {
        printf("recording stopped, write failed (%s): %.1f MiB, %.1f s\n", strerror(error), mib, seconds);
      }
      break;
  }
  fflush(stdout);
}

// The recording ends at once: the tap closes and what the ring still holds
// is dropped (the disk took no more).
void abandon(End end, int error) {
  finish_file(end, error, now_ns());
  close_tap();
  g_w.on = false;
}

// Starts the file for the bytes from a boundary on. false when the recording
// has ended instead.
bool open_file(const Boundary& b) {
  const int64_t wall = g_capture_disk.clock_ns(CLOCK_REALTIME);
  g_w.fd = create_capture_file("rec", "qvr", wall, &g_w.name);
  if (g_w.fd < 0) {
    printf("recording: cannot create %s: %s\n", g_w.name.shown, strerror(errno));
    fflush(stdout);
    abandon(End::stopped, 0);
    return false;
  }
  RecordingHeader h;
  h.mode = b.mode;
  h.code = b.code;
  h.sample_rate = static_cast<uint32_t>(sample_rate.load());
  h.start_s = wall / 1000000000;
  h.start_ns = static_cast<uint32_t>(wall % 1000000000);
  uint8_t header[kRecordingHeaderBytes];
  encode_recording_header(h, header);
  g_w.file_bytes = 0;
  g_w.started_ns = now_ns();
  ++g_w.files;
  printf("recording: %s\n", g_w.name.shown);
  fflush(stdout);
  if (!write_capture_bytes(g_w.fd, header, sizeof header)) {
    abandon(End::disk_failed, errno);
    return false;
  }
  g_w.file_bytes = sizeof header;
  return true;
}

// Writes what the capture loop has copied so far, file by file. false when
// a failure ended the recording.
bool drain() {
  const uint64_t head = g_head.load(std::memory_order_acquire);
  const uint32_t capacity = g_capacity.load(std::memory_order_relaxed);
  while (g_w.tail < head) {
    uint32_t queued = g_bound_head.load(std::memory_order_acquire);
    while (g_w.bound_tail != queued && g_bounds[g_w.bound_tail % kBoundaryCount].position <= g_w.tail) {
      const Boundary b = g_bounds[g_w.bound_tail % kBoundaryCount];
      g_bound_tail.store(++g_w.bound_tail, std::memory_order_release);
      finish_file(End::stopped, 0, now_ns());
      if (!open_file(b)) return false;
      queued = g_bound_head.load(std::memory_order_acquire);
    }
    uint64_t limit = head;
    if (g_w.bound_tail != queued) limit = std::min(limit, g_bounds[g_w.bound_tail % kBoundaryCount].position);
    const uint64_t at = g_w.tail & (capacity - 1);
    const size_t n = static_cast<size_t>(std::min<uint64_t>({limit - g_w.tail, capacity - at, kWriteBytes}));
    if (g_w.fd >= 0 && !write_capture_bytes(g_w.fd, g_ring + at, n)) {
      abandon(End::disk_failed, errno);
      return false;
    }
    g_w.file_bytes += n;
    g_w.tail += n;
    g_tail.store(g_w.tail, std::memory_order_release);
  }
  return true;
}

void start_recording() {
  const uint32_t capacity = buffer_capacity();
  if (g_w.touched < capacity) {
    // Every page of the ring exists before the capture loop copies into it.
    memset(g_ring + g_w.touched, 0, capacity - g_w.touched);
    g_w.touched = capacity;
  }
  g_head.store(0, std::memory_order_relaxed);
  g_tail.store(0, std::memory_order_relaxed);
  g_bound_head.store(0, std::memory_order_relaxed);
  g_bound_tail.store(0, std::memory_order_relaxed);
  g_overflow.store(0, std::memory_order_relaxed);
  g_capacity.store(capacity, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_w.tail = 0;
  g_w.bound_tail = 0;
  g_w.fd = -1;
  g_w.files = 0;
  g_w.on = true;
  g_tap_open.store(1, std::memory_order_seq_cst);
}

void stop_recording(End end) {
  close_tap();
  const int64_t last_ns = now_ns();
  if (drain()) {
    if (g_w.files > 0) {
      finish_file(end, 0, last_ns);
    } else {
      // Started while the board did not stream, and stopped before it did.
      puts("recording stopped: no stream came");
      fflush(stdout);
    }
  }
  g_w.on = false;
}

void* writer_main(void*) {
  pthread_mutex_lock(&g_lock);
  for (;;) {
    if (g_toggles == 0 && !g_stream_end && !g_quit) {
      if (g_w.on) {
        const timespec deadline = monotonic_deadline(g_recording_settings.poll_ns.load());
        pthread_cond_timedwait(&g_wake, &g_lock, &deadline);
      } else {
        pthread_cond_wait(&g_wake, &g_lock);
      }
    }
    const int toggles = g_toggles;
    const bool stream_end = g_stream_end;
    const bool quit = g_quit;
    g_toggles = 0;
    g_stream_end = false;
    pthread_mutex_unlock(&g_lock);

    if (toggles % 2 == 1) {
      if (g_w.on) {
        stop_recording(End::stopped);
      } else {
        start_recording();
      }
    }
    if ((stream_end || quit) && g_w.on) stop_recording(End::stopped);
    if (g_w.on) {
      if (g_overflow.load(std::memory_order_acquire)) {
        // The capture loop takes nothing more; write what it took.
        stop_recording(End::cannot_keep_up);
      } else {
        drain();
      }
    }

    pthread_mutex_lock(&g_lock);
    if (quit) break;
  }
  pthread_mutex_unlock(&g_lock);
  g_writer.finished();
  return nullptr;
}

void wake_writer() { pthread_cond_signal(&g_wake); }

}  // namespace

int recording_writer_start() {
  // A writer of the last run that was left behind still owns the ring.
  if (!g_writer.wait_end(0)) return 0;
  pthread_mutex_lock(&g_lock);
  if (!g_wake_made) {
    init_monotonic_cond(&g_wake);
    g_wake_made = true;
  }
  g_toggles = 0;
  g_stream_end = false;
  g_quit = false;
  pthread_mutex_unlock(&g_lock);
  if (!g_writer.start(writer_main)) return 0;
  g_writer_running = 1;
  return 1;
}

bool recording_writer_stop(int64_t wait_ns) {
  g_writer_running = 0;
  pthread_mutex_lock(&g_lock);
  g_quit = true;
  if (g_wake_made) wake_writer();
  pthread_mutex_unlock(&g_lock);
  return g_writer.wait_end(wait_ns);
}

void recording_toggle() {
  if (!g_writer_running.load()) {
    puts("recording: not available in this run");
    return;
  }
  pthread_mutex_lock(&g_lock);
  ++g_toggles;
  wake_writer();
  pthread_mutex_unlock(&g_lock);
}

void recording_stream_ended() {
  if (!g_writer_running.load()) return;
  pthread_mutex_lock(&g_lock);
  g_stream_end = true;
  wake_writer();
  pthread_mutex_unlock(&g_lock);
}

void recording_take(const uint8_t* data, uint32_t length) {
  if (length == 0 || !g_tap_open.load(std::memory_order_relaxed)) return;
  g_tap_busy.store(1, std::memory_order_seq_cst);
  if (g_tap_open.load(std::memory_order_seq_cst) && !g_overflow.load(std::memory_order_relaxed)) {
    const uint64_t head = g_head.load(std::memory_order_relaxed);
    const uint32_t capacity = g_capacity.load(std::memory_order_relaxed);
    const uint32_t generation = g_generation.load(std::memory_order_relaxed);
    const int32_t mode = decode_mode.load(std::memory_order_relaxed);
    const int32_t code = fpga_rate_code.load(std::memory_order_relaxed);
    bool fits = true;
    if (generation != g_tap_generation || mode != g_tap_mode || code != g_tap_code) {
      const uint32_t bound_head = g_bound_head.load(std::memory_order_relaxed);
      if (bound_head - g_bound_tail.load(std::memory_order_acquire) >= kBoundaryCount) {
        fits = false;
      } else {
        g_bounds[bound_head % kBoundaryCount] = {head, mode, code};
        g_bound_head.store(bound_head + 1, std::memory_order_release);
        g_tap_generation = generation;
        g_tap_mode = mode;
        g_tap_code = code;
      }
    }
    if (fits && head - g_tail.load(std::memory_order_acquire) + length > capacity) fits = false;
    if (fits) {
      const uint32_t at = static_cast<uint32_t>(head) & (capacity - 1);
      const uint32_t first = std::min(length, capacity - at);
      memcpy(g_ring + at, data, first);
      memcpy(g_ring, data + first, length - first);
      g_head.store(head + length, std::memory_order_release);
    } else {
      // The disk has not kept up: the recording ends here, whole up to the
      // bytes already taken.
      g_overflow.store(1, std::memory_order_release);
    }
  }
  g_tap_busy.store(0, std::memory_order_seq_cst);
}

int recording_active() { return g_tap_open.load(); }
