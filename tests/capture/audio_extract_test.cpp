// Sound extraction: repetition by the 9-bit count advance, the cap of 32,
// the wrap of the count, the capacity cut-off, no frame yet, and a
// synthesized stream at 32.5 kHz giving back its samples in order.
#include <gtest/gtest.h>

#include <cstring>

#include "capture/audio_extract.h"
#include "stream_helpers.h"

using namespace qvtest;

namespace {

struct Sample {
  int16_t left, right;
  bool operator==(const Sample& o) const { return left == o.left && right == o.right; }
};

Sample group_sample(int g) { return {static_cast<int16_t>(100 + g), static_cast<int16_t>(-100 - g)}; }

// Decodes one 16-bit upper frame whose groups carry `counters` (the rest
// repeat the last one) and the samples of group_sample.
void decode_frame_with_counters(const std::vector<uint16_t>& counters) {
  sim::SynthConfig cfg;
  cfg.mode = 1;
  cfg.code = 2;
  sim::StreamSynth synth(cfg);
  std::vector<uint8_t> s = synth_frames(synth, 2);
  for (int g = 0; g < 800; ++g) {
    const size_t at = (g / 2) * 496 + 4 + 6 * (g % 2);
    const uint16_t c = counters[std::min<size_t>(g, counters.size() - 1)];
    const Sample v = group_sample(g);
    memcpy(&s[at], &c, 2);
    memcpy(&s[at + 2], &v.left, 2);
    memcpy(&s[at + 4], &v.right, 2);
  }
  start_decoder(1, 2);
  feed(s);
  ASSERT_EQ(current_frame_type(), 1);
}

std::vector<Sample> extract(uint32_t capacity, uint32_t* bytes, int32_t mode = 1) {
  std::vector<Sample> out(capacity / 4 + 4);
  *bytes = extract_audio_samples(mode, reinterpret_cast<uint8_t*>(out.data()), capacity);
  out.resize(*bytes / 4);
  return out;
}

TEST(AudioExtraction, RepeatsEachGroupByTheCountAdvance) {
  const struct {
    const char* name;
    std::vector<uint16_t> counters;
    std::vector<int> repeats;  // per group, from group 0
  } cases[] = {
      {"first group 0 after the reset", {0}, {1}},
      {"1, 3, 3, 43 after 0", {0, 1, 3, 3, 43}, {1, 1, 2, 0, 32}},
      {"511 wraps to 0", {511, 0}, {0, 1}},
      {"upper bits ignored", {0x0200, 0xFE01}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decode_frame_with_counters(c.counters);
    reset_audio_extraction();
    uint32_t bytes = 0;
    std::vector<Sample> got = extract(8192, &bytes);
    std::vector<Sample> want;
    for (size_t g = 0; g < c.repeats.size(); ++g) {
      for (int k = 0; k < c.repeats[g]; ++k) want.push_back(group_sample(static_cast<int>(g)));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(audio_last_counter(), c.counters.back());
  }
}

TEST(AudioExtraction, CapacityCutsOffAndKeepsTheLastWholeGroup) {
  decode_frame_with_counters({0, 1, 3, 3, 43});
  reset_audio_extraction();
  uint32_t bytes = 0;
  std::vector<Sample> got = extract(40, &bytes);
  EXPECT_EQ(bytes, 40u);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[3], group_sample(2));
  EXPECT_EQ(got[4], group_sample(4));
  EXPECT_EQ(got[9], group_sample(4));
  EXPECT_EQ(audio_last_counter(), 3);
}

TEST(AudioExtraction, NothingBeforeTheFirstFrame) {
  reset_audio_extraction();
  decode_frame_with_counters({5});
  extract_audio_samples(1, std::vector<uint8_t>(8192).data(), 8192);
  const uint16_t last = audio_last_counter();
  start_decoder(1, 2);  // reset: frame type -1
  std::vector<uint8_t> some(64, 0);
  feed(some);
  std::vector<uint8_t> buffer(8192, 0xEE);
  EXPECT_EQ(extract_audio_samples(1, buffer.data(), 8192), 0u);
  EXPECT_EQ(audio_last_counter(), last);
  EXPECT_EQ(buffer[0], 0xEE);
}

// Consecutive frames of every format give the board's samples one after
// the other, across the 9-bit wrap of the count.
TEST(AudioExtraction, SynthesizedStreamGivesItsSamplesInOrder) {
  const int formats[][2] = {{1, 2}, {1, 4}, {1, 14}, {3, 2}, {3, 4}};
  for (const auto& fm : formats) {
    SCOPED_TRACE(testing::Message() << "mode " << fm[0] << " code " << fm[1]);
    sim::SynthConfig cfg;
    cfg.mode = fm[0];
    cfg.code = fm[1];
    cfg.first_count = 480;
    sim::StreamSynth synth(cfg);
    std::vector<uint8_t> s = synth_frames(synth, 5);
    reset_audio_extraction();
    start_decoder(fm[0], fm[1]);
    std::vector<Sample> got;
    size_t frames = 0;
    for (size_t at = 0; at < s.size(); at += 4096) {
      feed(s.data() + at, std::min<size_t>(4096, s.size() - at), 4096);
      if (found_frames().size() > frames) {
        frames = found_frames().size();
        uint32_t bytes = 0;
        std::vector<Sample> part = extract(8192, &bytes, fm[0]);
        got.insert(got.end(), part.begin(), part.end());
      }
    }
    ASSERT_GE(frames, 3u);
    ASSERT_GT(got.size(), 1000u);
    // The first group's count (480) is 481 past the reset value 0xFFFF, so
    // the first sample comes 32 times.
    for (size_t k = 0; k < got.size(); ++k) {
      const uint32_t count = 480 + (k < 32 ? 0 : static_cast<uint32_t>(k - 31));
      Sample want;
      sim::sample_value(count, &want.left, &want.right);
      ASSERT_EQ(got[k], want) << "sample " << k;
    }
  }
}

}  // namespace
