// Frame decoder: dropping, resets, sync candidates, flag decoding,
// validation depth, the restart after repeated failures, several frames per
// call, the ring's wrap and recovery from damaged streams.
#include <gtest/gtest.h>

#include <cstring>

#include "stream_helpers.h"

using namespace qvtest;

namespace {

const StreamFormat& format_of(int mode, int code) {
  const StreamFormat* f = stream_format(mode, static_cast<uint8_t>(code));
  EXPECT_NE(f, nullptr);
  return *f;
}

sim::SynthConfig config(int mode, int code) {
  sim::SynthConfig c;
  c.mode = mode;
  c.code = code;
  return c;
}

TEST(Decoder, DisabledBufferIsDroppedAndResetWritesAtZero) {
  start_decoder(1, 2);
  sim::StreamSynth synth(config(1, 2));
  feed(synth_frames(synth, 3));
  ASSERT_EQ(found_frames().size(), 2u);
  EXPECT_EQ(current_frame_type(), 1);
  const uint32_t write_pos = decoder_state().write_pos;

  set_stream_enabled(0);
  std::vector<uint8_t> ring_before(capture_ring + write_pos, capture_ring + write_pos + 500);
  std::vector<uint8_t> dropped(500, 0x22);
  EXPECT_EQ(decode_stream(dropped.data(), 500, nullptr, nullptr), 0);
  EXPECT_EQ(decoder_state().write_pos, write_pos);
  EXPECT_EQ(0, memcmp(capture_ring + write_pos, ring_before.data(), 500));
  EXPECT_EQ(current_frame_type(), 1);

  request_decoder_reset(4);
  set_stream_enabled(1);
  std::vector<uint8_t> first(100, 0x5A);
  EXPECT_EQ(decode_stream(first.data(), 100, nullptr, nullptr), 1);
  EXPECT_EQ(decoder_state().write_pos, 100u);
  EXPECT_EQ(0, memcmp(capture_ring, first.data(), 100));
  EXPECT_EQ(current_frame_type(), -1);
  EXPECT_EQ(current_frame_start(), 0u);
  EXPECT_EQ(g_stream_control.active_code.load(), 4);
}

TEST(Decoder, RepeatedSyncWordGivesTheLaterCandidate) {
  start_decoder(1, 2);
  const uint8_t bytes[] = {0x33, 0xCC, 0x33, 0xCC, 0, 0, 0, 0, 0, 0};
  decode_stream(bytes, sizeof bytes, nullptr, nullptr);
  EXPECT_EQ(decoder_state().synced, 1u);
  EXPECT_EQ(decoder_state().read_pos, 2u);
}

TEST(Decoder, AlternateFrameFlagIgnoresBit31) {
  const struct {
    uint32_t marker;
    int32_t type;
  } cases[] = {{0x4000CC33, 1}, {0x0000CC33, 2}, {0x8000CC33, 2}, {0xC000CC33, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    start_decoder(1, 4);
    sim::StreamSynth synth(config(1, 4));
    std::vector<uint8_t> s = synth_frames(synth, 2);
    put32(s, 0, c.marker);
    feed(s);
    ASSERT_EQ(found_frames().size(), 1u);
    EXPECT_EQ(found_frames()[0].start, 0u);
    EXPECT_EQ(found_frames()[0].type, c.type);
  }
}

TEST(Decoder, CombinedFrameLengthFlag) {
  const uint32_t record = 976;
  const struct {
    const char* name;
    bool synth_401;
    bool clear_flag;       // 401 records sent, but the line-0 flag says 400
    bool number_401_next;  // the record after a 401-record frame carries 401
    bool found;
  } cases[] = {
      {"401 records", true, false, false, true},
      {"400 records", false, false, false, true},
      {"flag 400, record 400 numbered 400", true, true, false, false},
      {"flag 401, record 401 numbered 401", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_decoder(1, 14);
    sim::SynthConfig cfg = config(1, 14);
    cfg.combined_401 = c.synth_401;
    sim::StreamSynth synth(cfg);
    std::vector<uint8_t> s = synth_frames(synth, 2);
    if (c.clear_flag) s[3] &= 0x7F;
    if (c.number_401_next) put32(s, 401 * record, 0xCC33 + (401u << 16));
    feed(s);
    if (c.found) {
      ASSERT_EQ(found_frames().size(), 1u);
      EXPECT_EQ(found_frames()[0].start, 0u);
      EXPECT_EQ(found_frames()[0].type, 4);
    } else {
      EXPECT_TRUE(found_frames().empty());
      EXPECT_GE(decoder_state().miss_count, 1u);
    }
  }
}

TEST(Decoder, ChecksAtExactlyTheValidationDepth) {
  const int formats[][2] = {{1, 2}, {1, 4}, {1, 14}, {3, 2}, {3, 4}};
  for (const auto& fm : formats) {
    SCOPED_TRACE(testing::Message() << "mode " << fm[0] << " code " << fm[1]);
    const uint32_t depth = format_of(fm[0], fm[1]).validation_depth;
    start_decoder(fm[0], fm[1]);
    sim::StreamSynth synth(config(fm[0], fm[1]));
    std::vector<uint8_t> s = synth_frames(synth, 3);
    ASSERT_GT(s.size(), depth);
    feed(s.data(), depth - 1, 16384);
    EXPECT_TRUE(found_frames().empty());
    EXPECT_EQ(decoder_state().synced, 1u);
    feed(s.data() + depth - 1, 1, 1);
    ASSERT_EQ(found_frames().size(), 1u);
    EXPECT_EQ(found_frames()[0].start, 0u);
  }
}

// Candidates (0xCC33, 0x0000) every 4 bytes that all fail validation.
TEST(Decoder, SixtyFirstFailedValidationRestartsTheStream) {
  const struct {
    uint32_t failures;
    int sleeps;
  } cases[] = {{60, 0}, {61, 2}, {62, 4}};
  const uint32_t depth = format_of(1, 2).validation_depth;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    start_decoder(1, 2);
    std::vector<uint8_t> s(4 * c.failures + depth, 0);
    for (uint32_t j = 0; j < c.failures; ++j) put32(s, 4 * j, 0xCC33);
    decode_stream(s.data(), static_cast<uint32_t>(s.size()), nullptr, nullptr);
    EXPECT_EQ(decoder_state().miss_count, c.failures);
    EXPECT_EQ(sleeps_taken(), c.sleeps);
    const bool restarted = c.sleeps > 0;
    EXPECT_EQ(g_stream_control.reset_pending.load(), restarted ? 1 : 0);
    EXPECT_EQ(g_stream_control.stream_enabled.load(), 1);
    if (restarted) {
      EXPECT_EQ(g_stream_control.requested_code.load(), 2);
      const uint8_t next[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      decode_stream(next, 8, nullptr, nullptr);
      EXPECT_EQ(decoder_state().write_pos, 8u);
      EXPECT_EQ(decoder_state().miss_count, 0u);
      EXPECT_EQ(g_stream_control.active_code.load(), 2);
    }
  }
}

// The input thread changes the rate code while the capture thread is inside
// decode_stream (the frame observer stands in for that moment), and the
// same call then fails its 61st validation: the restart keeps the pending
// request, so the next buffer resets the decoder to the new code and the
// new format's frames are found.
void request_code_14(void*) { request_decoder_reset(14); }

TEST(Decoder, RestartDuringARateChangeKeepsTheRequestedCode) {
  start_decoder(1, 2);
  sim::StreamSynth old_format(config(1, 2));
  std::vector<uint8_t> s = synth_frames(old_format, 1);
  const size_t candidates = s.size();
  s.resize(candidates + 4 * 61 + format_of(1, 2).validation_depth, 0);
  for (uint32_t j = 0; j < 61; ++j) put32(s, candidates + 4 * j, 0xCC33);
  set_frame_observer(request_code_14, nullptr);
  decode_stream(s.data(), static_cast<uint32_t>(s.size()), nullptr, nullptr);
  EXPECT_EQ(decoder_state().miss_count, 61u);
  EXPECT_EQ(sleeps_taken(), 2);  // the restart ran
  EXPECT_EQ(g_stream_control.requested_code.load(), 14);
  EXPECT_EQ(g_stream_control.reset_pending.load(), 1);

  set_frame_observer(record_frame, nullptr);
  set_stream_enabled(1);  // the rate change's own end
  found_frames().clear();
  sim::StreamSynth new_format(config(1, 14));
  feed(synth_frames(new_format, 3));
  EXPECT_EQ(g_stream_control.active_code.load(), 14);
  ASSERT_EQ(found_frames().size(), 2u);
  EXPECT_EQ(found_frames()[0].type, 4);
}

TEST(Decoder, FindsEveryFrameCompletedInOneCall) {
  const struct {
    int code;
    int frames_fed;
    uint32_t bytes;
    int32_t types[2];
  } cases[] = {
      {2, 3, 801 * 496, {1, 1}},   // two frames and the next frame's line 0
      {4, 3, 1201 * 496, {1, 2}},  // upper, lower with its tail, upper
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    start_decoder(1, c.code);
    sim::StreamSynth synth(config(1, c.code));
    std::vector<size_t> starts;
    std::vector<uint8_t> s = synth_frames(synth, c.frames_fed, &starts);
    ASSERT_GE(s.size(), c.bytes);
    decode_stream(s.data(), c.bytes, nullptr, nullptr);
    ASSERT_EQ(found_frames().size(), 2u);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(found_frames()[k].start, starts[k]);
      EXPECT_EQ(found_frames()[k].type, c.types[k]);
    }
    EXPECT_EQ(current_frame_start(), starts[1]);
    EXPECT_EQ(current_frame_type(), c.types[1]);
  }
}

TEST(Decoder, RingEndAndMirrorBytes) {
  start_decoder(1, 2);
  feed_lead(kRingBytes - 8);
  const uint8_t to_end[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  decode_stream(to_end, 8, nullptr, nullptr);
  EXPECT_EQ(decoder_state().write_pos, 0u);
  EXPECT_EQ(0, memcmp(capture_ring + kRingBytes, capture_ring, 4));

  const uint8_t at_zero[4] = {0xAB, 0xAB, 0xAB, 0xAB};
  decode_stream(at_zero, 4, nullptr, nullptr);
  EXPECT_EQ(0, memcmp(capture_ring + kRingBytes, at_zero, 4));

  feed_lead(kRingBytes - 8);  // write_pos is now kRingBytes - 4
  const uint8_t across[8] = {9, 10, 11, 12, 13, 14, 15, 16};
  decode_stream(across, 8, nullptr, nullptr);
  EXPECT_EQ(decoder_state().write_pos, 4u);
  EXPECT_EQ(0, memcmp(capture_ring + kRingBytes - 4, across, 4));
  EXPECT_EQ(0, memcmp(capture_ring, across + 4, 4));
  EXPECT_EQ(0, memcmp(capture_ring + kRingBytes, across + 4, 4));
}

// A buffer that starts inside the ring's first four bytes writes some of
// them: the mirror bytes follow, so a marker word read across the ring's
// end sees the bytes that arrived. Here the first call wraps and stops
// after ring byte 0; line 300's marker word spans the end.
TEST(Decoder, MirrorBytesFollowABufferStartingInsideTheRingHead) {
  start_decoder(1, 2);
  const uint32_t record = 300;  // number 0x12C: both bytes of the line number count
  const uint32_t start = kRingBytes - 2 - record * 496;
  feed_lead(start);
  sim::StreamSynth synth(config(1, 2));
  const std::vector<uint8_t> s = synth_frames(synth, 2);
  const uint32_t first = kRingBytes - start + 1;
  decode_stream(s.data(), first, nullptr, nullptr);
  feed(s.data() + first, s.size() - first, 16384);
  EXPECT_EQ(0, memcmp(capture_ring + kRingBytes, capture_ring, 4));
  ASSERT_FALSE(found_frames().empty());
  EXPECT_EQ(found_frames()[0].start, start);
  EXPECT_EQ(sleeps_taken(), 0);
}

// A buffer of 4 MiB or more (more than the ring holds) is taken in pieces:
// no byte lands outside the ring and every frame in it is still found.
TEST(Decoder, OversizedBufferIsTakenInPieces) {
  start_decoder(1, 2);
  sim::SynthConfig cfg = config(1, 2);
  sim::StreamSynth synth(cfg);
  std::vector<size_t> starts;
  std::vector<uint8_t> s = synth_frames(synth, 26, &starts);
  ASSERT_GT(s.size(), kRingBytes);
  EXPECT_EQ(decode_stream(s.data(), static_cast<uint32_t>(s.size()), nullptr, nullptr), 1);
  const uint32_t depth = format_of(1, 2).validation_depth;
  size_t expected = 0;
  for (size_t start : starts) expected += start + depth <= s.size();
  ASSERT_EQ(found_frames().size(), expected);
  EXPECT_EQ(found_frames().back().start, starts[expected - 1] & kRingMask);
  EXPECT_EQ(decoder_state().write_pos, s.size() & kRingMask);
}

// Every kind of damage costs only the damaged frame: the frames around it
// are found where they are, without a restart.
TEST(Decoder, RecoversAfterEveryInjectedFault) {
  using sim::Fault;
  using sim::FaultKind;
  const int formats[][2] = {{1, 2}, {1, 4}, {1, 14}, {3, 4}};
  for (const auto& fm : formats) {
    const uint32_t s_bytes = format_of(fm[0], fm[1]).record_bytes;
    const uint32_t depth = format_of(fm[0], fm[1]).validation_depth;
    const struct {
      const char* name;
      Fault faults[2];  // applied to frames 2 and 4
    } cases[] = {
        {"dropped bytes", {{FaultKind::drop_bytes, 200 * s_bytes + 100, 10}, {}}},
        {"inserted bytes", {{FaultKind::insert_bytes, 150 * s_bytes + 7, 6, 0, 0, 0x33}, {}}},
        {"line number bit", {{FaultKind::flip_marker_bit, 0, 0, 200, 21}, {}}},
        {"sync bit of line 0", {{FaultKind::flip_marker_bit, 0, 0, 0, 3}, {}}},
        {"truncated frame", {{FaultKind::truncate_frame, 0, 100000}, {}}},
        {"garbage between frames", {{FaultKind::garbage_before, 0, 1000}, {}}},
        {"odd offset, then even again", {{FaultKind::odd_shift}, {FaultKind::odd_shift}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << fm[0] << " code " << fm[1] << ": " << c.name);
      sim::StreamSynth synth(config(fm[0], fm[1]));
      std::vector<uint8_t> s;
      std::vector<size_t> starts;
      std::vector<int> types;
      for (int k = 0; k < 8; ++k) {
        if (k == 2) synth.queue_fault(c.faults[0]);
        if (k == 4) synth.queue_fault(c.faults[1]);
        starts.push_back(s.size());
        types.push_back(synth.append_frame(s));
      }
      starts.push_back(s.size());
      ASSERT_LT(s.size(), kRingBytes);
      auto faulted = [&](int k) { return k == 2 || (k == 4 && c.faults[1].kind != FaultKind::none); };

      start_decoder(fm[0], fm[1]);
      feed(s);
      std::vector<FoundFrame> found;
      for (const FoundFrame& f : found_frames()) {
        bool inside_faulted = false;
        for (int k = 0; k < 8; ++k) {
          inside_faulted |= faulted(k) && f.start >= starts[k] && f.start < starts[k + 1];
        }
        if (!inside_faulted) found.push_back(f);
      }
      std::vector<FoundFrame> expected;
      for (int k = 0; k < 8; ++k) {
        if (!faulted(k) && starts[k] % 2 == 0 && starts[k] + depth <= s.size()) {
          expected.push_back({static_cast<uint32_t>(starts[k]), types[k]});
        }
      }
      ASSERT_GE(expected.size(), 3u);
      ASSERT_EQ(found.size(), expected.size());
      for (size_t k = 0; k < found.size(); ++k) {
        EXPECT_EQ(found[k].start, expected[k].start);
        EXPECT_EQ(found[k].type, expected[k].type);
      }
      EXPECT_EQ(sleeps_taken(), 0);
    }
  }
}

}  // namespace
