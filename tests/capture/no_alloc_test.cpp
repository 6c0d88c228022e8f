// The hot paths allocate nothing: decode_stream, the six extraction
// routines and the sound extraction run under a malloc counter.
//
// The counter replaces malloc/calloc/realloc of this test program and
// passes them on to glibc; the sanitizer lanes bring their own allocator,
// so there the test is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "capture/audio_extract.h"
#include "capture/extract.h"
#include "display/layout.h"
#include "stream_helpers.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_COUNT_MALLOC 0
#else
#define QV_COUNT_MALLOC 1
#endif

namespace {
std::atomic<long> g_allocations{0};
}

#if QV_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace {

using namespace qvtest;

TEST(HotPaths, AllocateNothing) {
  if (!QV_COUNT_MALLOC) GTEST_SKIP() << "sanitizer allocator in use";
  const struct {
    int mode, code;
    void (*routines[2])(uint8_t*, uint32_t);
  } formats[] = {
      {1, 4, {extract_upper_rgb565, extract_lower_rgb565}},
      {3, 4, {extract_upper_rgb888, extract_lower_rgb888}},
      {1, 14, {extract_combined_upper, extract_combined_lower}},
  };
  std::vector<uint8_t> picture(512 * 1024);
  std::vector<uint8_t> sound(8192);
  for (const auto& f : formats) {
    sim::SynthConfig cfg;
    cfg.mode = f.mode;
    cfg.code = f.code;
    sim::StreamSynth synth(cfg);
    std::vector<uint8_t> s = synth_frames(synth, 4);
    start_decoder(f.mode, f.code);
    set_frame_observer(nullptr, nullptr);  // the recorder itself allocates
    reset_audio_extraction();
    const long before = g_allocations.load();
    feed(s);
    const uint32_t frame = current_frame_start();
    for (int orientation = 0; orientation < 4; ++orientation) {
      extraction_orientation = orientation;
      f.routines[0](picture.data(), frame);
      f.routines[1](picture.data(), frame);
    }
    extract_audio_samples(f.mode, sound.data(), 8192);
    EXPECT_EQ(g_allocations.load() - before, 0) << "mode " << f.mode << " code " << f.code;
    EXPECT_NE(current_frame_type(), -1);
  }
  extraction_orientation = 0;
}

}  // namespace
