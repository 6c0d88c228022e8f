// The audio thread fed by the frame decoder with synthesized frames whose
// sound groups carry the synthesizer's known test signal: what ALSA
// recorded is that signal, sample for sample, at the run's sample rate,
// also across a switch of the destination while sound is flowing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_thread.h"
#include "audio/renderer.h"
#include "capture/decoder.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "platform/testing/audio_render_control.h"
#include "sim/stream_synth.h"
#include "tests/audio/wav_file.h"
#include "tests/capture/stream_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRate = 34999;            // the largest rate the option accepts
constexpr uint32_t kRecordBytes = 976;  // mode 1, code 14

void no_sleep(int64_t) {}

// The synthesizer's signal for sample counts 0..last, as 4-byte frames.
std::vector<uint8_t> signal_frames(uint32_t last) {
  std::vector<uint8_t> bytes;
  for (uint32_t count = 0; count <= last; ++count) {
    int16_t left, right;
    sim::sample_value(count, &left, &right);
    const uint16_t l = static_cast<uint16_t>(left);
    const uint16_t r = static_cast<uint16_t>(right);
    bytes.insert(bytes.end(), {static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(r),
                               static_cast<uint8_t>(r >> 8)});
  }
  return bytes;
}

std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AudioThreadFed : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_render_reset();
    audio_render_hold_playback(false);
    g_services.sleep_ns = no_sleep;
    g_app.board_generation = 3;
    g_app.menu_open = 0;
    g_app.audio_running = 0;
    g_run_stopping = 0;
    sample_rate = kRate;
    qvtest::start_decoder(1, 14);
  }
  void TearDown() override {
    stop_thread();
    g_services.sleep_ns = real_sleep_ns;
    set_stream_enabled(0);
    set_frame_observer(nullptr, nullptr);
    audio_output = 1;
    const AudioRenderStats s = audio_render_stats();
    EXPECT_EQ(s.components_live, 0);
    EXPECT_EQ(s.clients_live, 0);
    EXPECT_EQ(s.buffers_live, 0);
    EXPECT_EQ(s.buffers_lost, 0u);
    EXPECT_EQ(s.double_returns, 0u);
  }

  void start_thread() {
    ended_ = false;
    thread_ = std::thread([this] {
      audio_thread();
      ended_ = true;
    });
    while (g_app.audio_running.load() == 0) {
      ASSERT_FALSE(ended_.load()) << "the audio thread ended during its set-up";
      std::this_thread::yield();
    }
  }

  void stop_thread() {
    if (!thread_.joinable()) return;
    // The wake-up that ends the thread would otherwise play the last frame
    // a second time before the thread looks at its flag.
    audio_output = 0;
    g_app.audio_running = 0;
    while (!ended_.load()) {
      pthread_cond_signal(&audio_cond);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
  }

  // Feeds `frames` frames in transfers of 16384 bytes, as the capture loop
  // does, and waits after each announced frame until the audio thread has
  // queued its buffer, so that it reads every frame once.
  void feed_frames(int frames) {
    for (int k = 0; k < frames; ++k) {
      std::vector<uint8_t> frame;
      frame_starts_.push_back(stream_.size());
      synth_.append_frame(frame);
      stream_.insert(stream_.end(), frame.begin(), frame.end());
      for (size_t at = 0; at < frame.size(); at += 16384) {
        const size_t announced = qvtest::found_frames().size();
        // Holding audio_mutex means the thread is waiting on audio_cond, so
        // the decoder's signal reaches it.
        pthread_mutex_lock(&audio_mutex);
        decode_stream(frame.data() + at, static_cast<uint32_t>(std::min<size_t>(16384, frame.size() - at)),
                      &frame_cond, &audio_cond);
        pthread_mutex_unlock(&audio_mutex);
        if (qvtest::found_frames().size() == announced) continue;
        ASSERT_EQ(qvtest::found_frames().size(), announced + 1);
        wait_queued(static_cast<uint32_t>(announced + 1));
      }
    }
  }

  void wait_queued(uint32_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (audio_render_stats().buffers_queued < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "frame " << n << " never played";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Sample count in the last sound group of the last frame announced.
  uint32_t last_announced_count() const {
    const size_t k = qvtest::found_frames().size() - 1;
    const size_t at = frame_starts_[k] + 399 * kRecordBytes + 10;
    return stream_[at] | (stream_[at + 1] << 8);
  }

  sim::StreamSynth synth_{[] {
    sim::SynthConfig c;
    c.mode = 1;
    c.code = 14;
    c.sample_rate_hz = kRate;
    return c;
  }()};
  std::vector<uint8_t> stream_;
  std::vector<size_t> frame_starts_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  qvtest::TempDir dir_;
};

TEST_F(AudioThreadFed, AlsaRecordsExactlyTheExtractedSamplesInOrder) {
  const std::string path = dir_.file("hdmi.wav");
  setenv("QUILLON_AUDIO_HDMI", qvtest::recording_device(path).c_str(), 1);
  setenv("QUILLON_AUDIO_LOCAL", "null", 1);
  audio_output = 1;
  start_thread();
  // More than the ring holds, so the frames read wrap around its end.
  feed_frames(14);
  ASSERT_TRUE(audio_render_wait_drained(5000));
  stop_thread();

  ASSERT_GE(qvtest::found_frames().size(), 12u);
  ASSERT_EQ(qvtest::found_frames().front().start, 0u);
  const AudioRenderStats s = audio_render_stats();
  EXPECT_EQ(s.buffers_queued, qvtest::found_frames().size());
  EXPECT_EQ(s.destinations, std::vector<std::string>{"hdmi"});
  const qvtest::WavFile wav = qvtest::read_wav(path);
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.rate, static_cast<uint32_t>(kRate));
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.bits, 16);
  const std::vector<uint8_t> expected = signal_frames(last_announced_count());
  EXPECT_EQ(wav.data.size(), expected.size());
  EXPECT_TRUE(wav.data == expected) << "the recorded samples differ from the signal";
}

TEST_F(AudioThreadFed, SwitchingFromTheJackToHdmiWhilePlayingKeepsTheSoundGoing) {
  const std::string hdmi = dir_.file("hdmi.wav");
  const std::string local = dir_.file("local.wav");
  setenv("QUILLON_AUDIO_HDMI", qvtest::recording_device(hdmi).c_str(), 1);
  setenv("QUILLON_AUDIO_LOCAL", qvtest::recording_device(local).c_str(), 1);
  audio_output = 2;
  start_thread();
  feed_frames(5);
  ASSERT_TRUE(audio_render_wait_drained(5000));
  const uint32_t switch_count = last_announced_count();
  // What the menu does on the input thread for item 7.
  std::thread menu([] {
    audio_output = 1;
    EXPECT_EQ(audio_set_output(1), 1);
  });
  menu.join();
  feed_frames(5);
  ASSERT_TRUE(audio_render_wait_drained(5000));
  stop_thread();

  EXPECT_EQ(audio_render_stats().destinations, (std::vector<std::string>{"local", "hdmi"}));
  const std::vector<uint8_t> jack = qvtest::read_wav(local).data;
  const std::vector<uint8_t> tv = qvtest::read_wav(hdmi).data;
  EXPECT_EQ(jack, signal_frames(switch_count));
  EXPECT_FALSE(tv.empty());
  EXPECT_EQ(jack.size() + tv.size(), signal_frames(last_announced_count()).size());
  EXPECT_TRUE(joined(jack, tv) == signal_frames(last_announced_count()))
      << "samples were lost or repeated at the switch";
}

}  // namespace
