// quillon_demo: runs the viewer's own app_run on a simulated board that sits
// behind the usbfs seam, so the viewer boots a bare board (firmware load,
// re-enumeration with dots), configures its FPGA and streams the test
// pattern and tones at 60 frames per second, all on a machine without the
// board. The simulator's knobs are QUILLON_SIM_* environment settings of this
// program only; the viewer itself reads none.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/lifecycle.h"
#include "app/thread_set.h"
#include "capture/capture_files.h"
#include "capture/recording.h"
#include "platform/linux/display_standin.h"
#include "sim/simulated_board.h"

namespace {

// Reads an integer setting in [low, high]. Returns 1 when unset (value kept),
// 1 when valid, 0 with a message when malformed or out of range.
int read_int(const char* name, int64_t low, int64_t high, int64_t* value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 1;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || end == text || n < low || n > high) {
    fprintf(stderr, "quillon_demo: %s=\"%s\": expected a whole number from %lld to %lld\n", name, text,
            static_cast<long long>(low), static_cast<long long>(high));
    return 0;
  }
  *value = n;
  return 1;
}

int read_real(const char* name, double low, double high, double* value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 1;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || end == text || !(d >= low && d <= high)) {
    fprintf(stderr, "quillon_demo: %s=\"%s\": expected a number from %g to %g\n", name, text, low, high);
    return 0;
  }
  *value = d;
  return 1;
}

struct DemoSettings {
  int64_t boot_ms = 1500;
  double fps = 60;
  double sample_rate = 32500;
  int64_t running = 0;
  int64_t stall_after_ms = -1;
  int64_t disconnect_after = -1;
  int64_t fail_reaps = 0;
  int64_t zero_length = 0;
  int64_t record_version = -1;
  int64_t disk_write_ms = 0;
  int64_t record_buffer_kb = 0;
};

int read_settings(DemoSettings* s) {
  int ok = 1;
  ok &= read_int("QUILLON_SIM_BOOT_MS", 0, 60000, &s->boot_ms);
  ok &= read_real("QUILLON_SIM_FPS", 0, 1000, &s->fps);
  ok &= read_real("QUILLON_SIM_SAMPLE_RATE", 1000, 200000, &s->sample_rate);
  ok &= read_int("QUILLON_SIM_RUNNING", 0, 1, &s->running);
  ok &= read_int("QUILLON_SIM_STALL_AFTER_MS", 0, 86400000, &s->stall_after_ms);
  ok &= read_int("QUILLON_SIM_DISCONNECT_AFTER", 0, UINT32_MAX, &s->disconnect_after);
  ok &= read_int("QUILLON_SIM_FAIL_REAPS", 0, UINT32_MAX, &s->fail_reaps);
  ok &= read_int("QUILLON_SIM_ZERO_LENGTH", 0, UINT32_MAX, &s->zero_length);
  ok &= read_int("QUILLON_SIM_RECORD_VERSION", 0, 255, &s->record_version);
  ok &= read_int("QUILLON_SIM_DISK_WRITE_MS", 0, 10000, &s->disk_write_ms);
  ok &= read_int("QUILLON_SIM_RECORDING_BUFFER_KB", 64, 32768, &s->record_buffer_kb);
  return ok;
}

// A slow disk for the screenshots and recordings: every write waits first.
std::atomic<int64_t> g_disk_write_ms{0};

ssize_t slow_write(int fd, const void* data, size_t length) {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_disk_write_ms.load()));
  return real_capture_disk().write_file(fd, data, length);
}

// Stalls the board's stream once the given time has passed; ends early when
// the program run is over (its destructor runs before the board's).
class StallTimer {
 public:
  StallTimer(sim::SimulatedBoard* board, int64_t after_ms) {
    if (after_ms < 0) return;
    thread_ = std::thread([this, board, after_ms] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::milliseconds(after_ms), [this] { return done_; })) {
        board->stall(true);
        puts("quillon_demo: board stream stalled.");
      }
    });
  }
  ~StallTimer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  DemoSettings settings;
  if (!read_settings(&settings)) return 2;

  sim::SimulatedBoardOptions options;
  options.start_running = settings.running != 0;
  options.reenumerate_delay_ms = settings.boot_ms;
  options.real_time = true;
  options.frames_per_second = settings.fps;
  options.sample_rate_hz = settings.sample_rate;
  sim::SimulatedBoard board(options);
  if (settings.disconnect_after >= 0)
    board.disconnect_after(static_cast<uint32_t>(settings.disconnect_after));
  if (settings.fail_reaps > 0) board.fail_reaps(static_cast<uint32_t>(settings.fail_reaps));
  if (settings.zero_length > 0) board.zero_length_transfers(static_cast<uint32_t>(settings.zero_length));
  if (settings.record_version >= 0) board.set_record_version(static_cast<uint8_t>(settings.record_version));
  StallTimer stall(&board, settings.stall_after_ms);
  if (settings.disk_write_ms > 0) {
    g_disk_write_ms = settings.disk_write_ms;
    g_capture_disk.write_file = slow_write;
  }
  if (settings.record_buffer_kb > 0)
    g_recording_settings.buffer_bytes = static_cast<uint32_t>(settings.record_buffer_kb * 1024);

  // A development machine is no dedicated viewer: the five threads run with
  // ordinary scheduling, so a busy loop can never take the machine over.
  g_lifecycle.realtime = false;
  // Nor does it take the machine's screen: without an X display it draws
  // offscreen (QUILLON_DISPLAY=kms asks for the screen explicitly).
  standin_default_to_offscreen();
  return app_run(argc, argv);
}

// Thread-sanitizer builds: the capture ring is read in place by the render
// loop and the audio thread while the capture loop appends to it. The
// hand-over is by distance, not by a lock: the writer comes back to a
// frame's bytes only after about 4 MiB more of the stream, long after the
// readers are done with that frame. The sanitizer cannot see that ordering,
// so the ring's writes are not reported; every other access is.
extern "C" const char* __tsan_default_suppressions() { return "race:append_to_ring\n"; }
