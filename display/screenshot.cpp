// Screenshots: the render thread's upright copies and the writer thread
// that turns them into a PNG file.
#include "display/screenshot.h"

#include <png.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/capture_files.h"
#include "capture/capture_state.h"
#include "capture/extract.h"
#include "capture/upright_screens.h"
#include "capture/worker_thread.h"

namespace {

constexpr size_t kPictureBytes = 512 * 240 * 4;  // an upright picture of 4-byte texels
// Passes a screenshot waits for the screen it still lacks (the other screen
// of alternate frames comes with the next one), before it is written with
// what it has.
constexpr int kMaxPasses = 8;
// Passes without a frame a request waits before it is answered with "no
// picture": at the render loop's wait of 133 ms, about a second, so that a
// stream with a short gap (a slow cable, a rate change) still gets its
// screenshot while a board that sends nothing is answered soon.
constexpr int kIdlePassesBeforeNoPicture = 8;

// The screenshot being taken or written. The render thread fills it while
// `g_ready` is 0 and then raises it (release); the writer reads it and
// clears `g_ready` (release) when done. Static, so neither thread allocates
// for it and a writer left behind never sees it freed.
struct Shot {
  alignas(64) uint8_t upper[kPictureBytes];
  alignas(64) uint8_t lower[kPictureBytes];
  int upper_bytes = 2;
  int lower_bytes = 2;
  bool has_upper = false;
  bool has_lower = false;
};
Shot g_shot;
std::atomic<int32_t> g_ready{0};

// Input thread sets; render thread takes.
std::atomic<int32_t> g_requested{0};

// The render thread's gathering of a screenshot.
struct Gather {
  bool on = false;
  bool want_lower = false;
  int passes = 0;
};
Gather g_gather;
int g_idle_passes = 0;  // render thread: passes without a frame since the request

// Requests to the writer, under g_lock.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake;
bool g_wake_made = false;
bool g_quit = false;
WorkerThread g_writer;
std::atomic<int32_t> g_writer_running{0};

void hand_over() {
  g_gather.on = false;
  g_ready.store(1, std::memory_order_release);
  pthread_mutex_lock(&g_lock);
  pthread_cond_signal(&g_wake);
  pthread_mutex_unlock(&g_lock);
}

// The pictures gathered so far go to the writer; none at all: one line.
void end_gather() {
  if (g_shot.has_upper || g_shot.has_lower) {
    hand_over();
  } else {
    g_gather.on = false;
    puts("screenshot: no picture to take");
  }
}

void take(ExtractRoutine routine, int32_t format, uint32_t frame_start, uint8_t* picture, int* texel_bytes) {
  extract_with_orientation(routine, picture, frame_start, 0);
  *texel_bytes = format == kFormatRgba ? 4 : 2;
}

// Writer thread: composes and writes the handed-over screenshot.
void write_shot() {
  static uint8_t rgb[kUprightRgbBytes];
  UprightPicture upper, lower;
  if (g_shot.has_upper) upper = {g_shot.upper, g_shot.upper_bytes};
  if (g_shot.has_lower) lower = {g_shot.lower, g_shot.lower_bytes};
  compose_upright_screens(upper, lower, rgb);

  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kUprightWidth;
  image.height = kUprightHeight;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> png(PNG_IMAGE_PNG_SIZE_MAX(image));
  png_alloc_size_t size = png.size();
  const bool encoded = png_image_write_to_memory(&image, png.data(), &size, 0, rgb, 0, nullptr) != 0;
  png_image_free(&image);

  CaptureFileName name;
  const int fd = create_capture_file("shot", "png", g_capture_disk.clock_ns(CLOCK_REALTIME), &name);
  if (fd < 0) {
    printf("screenshot: cannot create %s: %s\n", name.shown, strerror(errno));
  } else {
    bool stored = encoded && write_capture_bytes(fd, png.data(), size);
    int error = encoded ? errno : EINVAL;
    if (g_capture_disk.close_file(fd) != 0 && stored) {
      stored = false;
      error = errno;
    }
    if (stored) {
      printf("screenshot: %s\n", name.shown);
    } else {
      // Nothing half written stays behind as if it were a picture.
      g_capture_disk.remove_file(name.path);
      printf("screenshot: cannot write %s: %s\n", name.shown, strerror(error));
    }
  }
  fflush(stdout);
}

void* writer_main(void*) {
  pthread_mutex_lock(&g_lock);
  for (;;) {
    while (!g_ready.load(std::memory_order_acquire) && !g_quit) pthread_cond_wait(&g_wake, &g_lock);
    const bool ready = g_ready.load(std::memory_order_acquire);
    const bool quit = g_quit;
    pthread_mutex_unlock(&g_lock);
    if (ready) {
      write_shot();
      g_ready.store(0, std::memory_order_release);
    }
    pthread_mutex_lock(&g_lock);
    if (quit) break;
  }
  pthread_mutex_unlock(&g_lock);
  g_writer.finished();
  return nullptr;
}

}  // namespace

void screenshot_request() {
  if (!g_writer_running.load()) {
    puts("screenshot: not available in this run");
    return;
  }
  g_requested = 1;
}

int screenshot_writer_start() {
  if (!g_writer.wait_end(0)) return 0;
  pthread_mutex_lock(&g_lock);
  if (!g_wake_made) {
    init_monotonic_cond(&g_wake);
    g_wake_made = true;
  }
  g_quit = false;
  pthread_mutex_unlock(&g_lock);
  g_requested = 0;
  if (!g_writer.start(writer_main)) return 0;
  g_writer_running = 1;
  return 1;
}

bool screenshot_writer_stop(int64_t wait_ns) {
  g_writer_running = 0;
  pthread_mutex_lock(&g_lock);
  g_quit = true;
  if (g_wake_made) pthread_cond_signal(&g_wake);
  pthread_mutex_unlock(&g_lock);
  return g_writer.wait_end(wait_ns);
}

void screenshot_frame(const RenderPlan& plan, uint32_t frame_start) {
  if (!g_gather.on) {
    if (!g_requested.load(std::memory_order_relaxed)) return;
    // The writer still has the last one: this one waits for a later frame.
    if (g_ready.load(std::memory_order_acquire)) return;
    g_requested = 0;
    g_idle_passes = 0;
    g_gather = {true, fpga_rate_code.load() != 2, 0};
    g_shot.has_upper = false;
    g_shot.has_lower = false;
  }
  if (plan.extract_upper != nullptr) {
    take(plan.extract_upper, plan.format, frame_start, g_shot.upper, &g_shot.upper_bytes);
    g_shot.has_upper = true;
  }
  if (plan.extract_lower != nullptr) {
    take(plan.extract_lower, plan.format, frame_start, g_shot.lower, &g_shot.lower_bytes);
    g_shot.has_lower = true;
  }
  ++g_gather.passes;
  const bool whole = g_shot.has_upper && (g_shot.has_lower || !g_gather.want_lower);
  if (whole || g_gather.passes >= kMaxPasses) end_gather();
}

void screenshot_no_frame() {
  if (g_gather.on) {
    end_gather();
  } else if (!g_requested.load(std::memory_order_relaxed)) {
    g_idle_passes = 0;
  } else if (++g_idle_passes >= kIdlePassesBeforeNoPicture) {
    g_idle_passes = 0;
    if (g_requested.exchange(0)) puts("screenshot: no picture to take");
  }
}
