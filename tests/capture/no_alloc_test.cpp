// The hot paths allocate nothing: decode_stream, the six extraction
// routines, the sound extraction and a recording's copy of the stream run
// under a malloc counter; the recording's copy touches no file either.
//
// The counter replaces malloc/calloc/realloc of this test program and
// passes them on to glibc; it counts the calls of each thread apart, so the
// recording's writer thread does not count for the capture loop's path. The
// sanitizer lanes bring their own allocator, so there the test is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "capture/audio_extract.h"
#include "capture/extract.h"
#include "capture/recording.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "fake_capture_disk.h"
#include "stream_helpers.h"
#include "tests/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_COUNT_MALLOC 0
#else
#define QV_COUNT_MALLOC 1
#endif

namespace {
// This thread's calls.
thread_local long t_allocations = 0;
}  // namespace

#if QV_COUNT_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  ++t_allocations;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  ++t_allocations;
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  ++t_allocations;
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
    const long before = t_allocations;
    feed(s);
    const uint32_t frame = current_frame_start();
    for (int orientation = 0; orientation < 4; ++orientation) {
      extraction_orientation = orientation;
      f.routines[0](picture.data(), frame);
      f.routines[1](picture.data(), frame);
    }
    extract_audio_samples(f.mode, sound.data(), 8192);
    EXPECT_EQ(t_allocations - before, 0) << "mode " << f.mode << " code " << f.code;
    EXPECT_NE(current_frame_type(), -1);
  }
  extraction_orientation = 0;
}

// The capture loop's path while a recording runs: each reaped transfer is
// copied for the writer, then decoded. Neither allocates, and no disk call
// comes from this thread; the file still gets every byte.
TEST(HotPaths, ARecordingAddsNoAllocationAndNoDiskAccess) {
  if (!QV_COUNT_MALLOC) GTEST_SKIP() << "sanitizer allocator in use";
  TempDir dir;
  snprintf(start_dir, kStartDirSize, "%s", dir.path().c_str());
  install_fake_disk();
  g_recording_settings.poll_ns = 1000000;
  testing::internal::CaptureStdout();
  ASSERT_EQ(recording_writer_start(), 1);
  recording_toggle();
  for (int i = 0; i < 20000 && !recording_active(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(recording_active(), 1);

  sim::SynthConfig cfg;
  sim::StreamSynth synth(cfg);
  std::vector<uint8_t> s = synth_frames(synth, 6);
  start_decoder(1, 14);
  set_frame_observer(nullptr, nullptr);
  const long before = t_allocations;
  for (size_t at = 0; at < s.size(); at += 16384) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(16384, s.size() - at));
    recording_take(s.data() + at, n);
    decode_stream(s.data() + at, n, nullptr, nullptr);
  }
  EXPECT_EQ(t_allocations - before, 0);
  EXPECT_NE(current_frame_type(), -1);

  ASSERT_TRUE(fake_disk().wait([&] { return fake_disk().taken >= static_cast<int64_t>(32 + s.size()); }));
  recording_toggle();
  ASSERT_TRUE(fake_disk().wait([] { return fake_disk().closes >= 1; }));
  EXPECT_TRUE(recording_writer_stop(20000000000));
  testing::internal::GetCapturedStdout();
  restore_capture_disk();
  g_recording_settings.poll_ns = 10000000;
  EXPECT_EQ(fake_disk().threads.count(std::this_thread::get_id()), 0u) << "a disk call on the capture path";
  std::ifstream in(dir.file("captures/rec-20240305-060708.qvr"), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(file.size(), 32 + s.size());
  EXPECT_TRUE(file.compare(32, s.size(), std::string(s.begin(), s.end())) == 0);
}

}  // namespace
