// The simulated board's stream endpoint on its own: it follows the FPGA's
// FIFO state, design and layout code, paces frames by an injected clock,
// carries the test tones on the board's sample clock and honours its fault
// knobs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/stream_source.h"

namespace {

// The FPGA as the test sets it.
struct FakeFpga {
  // Guards `view` as a whole: get() copies it under the lock, so a reader never sees the mode of
  // one set() with the code of another.
  std::mutex mutex;
  sim::FpgaView view;
  void set(int mode, int code, bool running) {
    std::lock_guard<std::mutex> hold(mutex);
    view.configured = true;
    view.design_mode = mode;
    // The layout code sits in the top six bits of the mode word: code 14 gives 0x38000000.
    view.mode_word = static_cast<uint32_t>(code) << 26;
    view.fifo_running = running;
  }
  sim::FpgaView get() {
    std::lock_guard<std::mutex> hold(mutex);
    return view;
  }
};

// A clock whose sleeps only advance its own time.
struct FakeClock {
  std::atomic<int64_t> now{1000};
  sim::StreamClock clock() {
    sim::StreamClock c;
    c.now_ns = [this] { return now.load(); };
    // Returns at once after moving the time on, so paced streams run at full speed. Both functions
    // hold `this`, so the FakeClock must outlive the source that uses them.
    c.sleep_ns = [this](int64_t ns) { now += ns; };
    return c;
  }
};

uint32_t le32(const uint8_t* p) {
  // The top byte is widened to unsigned before the shift, because marker flags such as 0x80000000
  // would not fit a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

class StreamSourceTest : public ::testing::Test {
 protected:
  sim::StreamSourceOptions fast() {
    sim::StreamSourceOptions o;
    o.frames_per_second = 0;
    return o;
  }
  // Joins the transfers into one stream. Records do not line up with transfers, so tests index by
  // record size across the joined bytes. An empty transfer adds nothing and an error fails the
  // test.
  std::vector<uint8_t> take(sim::StreamSource& src, size_t transfers, uint32_t length = 16384) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(length);
    for (size_t i = 0; i < transfers; ++i) {
      const int n = src.next_transfer(buf.data(), length, never_);
      EXPECT_GE(n, 0);
      if (n > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
  }
  FakeFpga fpga_;
  // Stays false, so a call given this flag ends only when the source has data or a fault to
  // return.
  std::atomic<bool> never_{false};
};

TEST_F(StreamSourceTest, SendsNothingUntilTheFifoRunsAndEndsOnCancel) {
  fpga_.set(1, 14, false);
  sim::StreamSource src([this] { return fpga_.get(); }, fast());
  std::atomic<bool> cancel{false};
  uint8_t buf[64];
  std::thread canceller([&] {
    // next_transfer() blocks the test's own thread, so the cancel has to come from a second one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel = true;
  });
  EXPECT_EQ(src.next_transfer(buf, sizeof buf, cancel), -ENOENT);
  canceller.join();
  EXPECT_EQ(src.stats().transfers, 0u);
}

struct FormatCase {
  int mode, code;
  uint32_t record_bytes;
  uint32_t line0_flags;  // flags of the first frame's line-0 marker
};

TEST_F(StreamSourceTest, LineRecordsFollowTheDesignAndTheLayoutCode) {
  const FormatCase cases[] = {
      {1, 2, 496, 0}, {1, 4, 496, 0x40000000u}, {1, 14, 976, 0x80000000u},
      {3, 2, 736, 0}, {3, 4, 736, 0x40000000u},
  };
  for (const FormatCase& c : cases) {
    fpga_.set(c.mode, c.code, true);
    sim::StreamSource src([this] { return fpga_.get(); }, fast());
    // The largest format needs 400 * 976 = 390400 bytes; 26 transfers bring 425984.
    const std::vector<uint8_t> s = take(src, 26);  // > 400 records of every format
    ASSERT_GE(s.size(), 400u * c.record_bytes);
    EXPECT_EQ(le32(&s[0]), 0xCC33u | c.line0_flags) << c.mode << "/" << c.code;
    for (uint32_t n = 1; n < 400; ++n) {
      ASSERT_EQ(le32(&s[n * c.record_bytes]), 0xCC33u + (n << 16))
          << c.mode << "/" << c.code << " line " << n;
    }
    EXPECT_EQ(src.stats().mode, c.mode);
    EXPECT_EQ(src.stats().code, c.code);
  }
}

TEST_F(StreamSourceTest, AFifoWithoutAValidLayoutCodeSendsNothing) {
  fpga_.set(3, 14, true);  // the 24-bit design has no combined layout
  sim::StreamSource src([this] { return fpga_.get(); }, fast());
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel = true;
  });
  // The FIFO runs, yet the source waits just as it does for a stopped one, until it is cancelled.
  uint8_t buf[64];
  EXPECT_EQ(src.next_transfer(buf, sizeof buf, cancel), -ENOENT);
  canceller.join();
}

TEST_F(StreamSourceTest, SwitchesFormatAtAFrameBoundaryWhenTheCodeChanges) {
  fpga_.set(1, 14, true);
  sim::StreamSource src([this] { return fpga_.get(); }, fast());
  // 32768 bytes end inside record 33 of the combined frame, so the code changes in mid-frame.
  take(src, 2);
  fpga_.set(1, 2, true);
  // The rest of the current combined frame still arrives, then 496-byte
  // upper frames.
  const std::vector<uint8_t> s = take(src, 60);
  size_t at = 0;
  bool found = false;
  for (; at + 4 <= s.size(); at += 2) {
    if (le32(&s[at]) == 0xCC33u && at + 400 * 496 <= s.size() && le32(&s[at + 496]) == 0x1CC33u) {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found);
  // The mask drops the two flag bits and leaves the line number and the 0xCC33 word.
  for (uint32_t n = 0; n < 400; ++n) ASSERT_EQ(le32(&s[at + n * 496]) & 0x3FFFFFFF, 0xCC33u + (n << 16));
  // The format the stream began with is not counted as a change.
  EXPECT_EQ(src.stats().format_changes, 1u);
}

TEST_F(StreamSourceTest, PacesSixtyFramesPerSecondOnTheInjectedClock) {
  const FormatCase cases[] = {{1, 2, 496, 0}, {1, 14, 976, 0}, {3, 4, 736, 0}};
  for (const FormatCase& c : cases) {
    FakeClock clock;
    sim::StreamSourceOptions o;
    o.clock = clock.clock();
    fpga_.set(c.mode, c.code, true);
    sim::StreamSource src([this] { return fpga_.get(); }, o);
    uint8_t buf[16384];
    const int64_t start = clock.now.load();
    uint64_t bytes = 0;
    // Time moves only through the source's own sleeps, so the loop ends only if the source paces
    // itself.
    while (clock.now.load() - start < 500000000) {
      ASSERT_EQ(src.next_transfer(buf, sizeof buf, never_), 16384);
      bytes += 16384;
    }
    // Half a second of stream: 30 frames (up to the transfer that crossed
    // the half second and the frame it needed).
    const sim::StreamSource::Stats st = src.stats();
    EXPECT_GE(st.frames, 30u) << c.code;
    EXPECT_LE(st.frames, 32u) << c.code;
    // The limits leave about a frame either way: for 496-byte records they are 5753600 and 6165776
    // bytes.
    EXPECT_GE(bytes, 29ull * 400 * c.record_bytes) << c.code;
    EXPECT_LE(bytes, 31ull * 401 * c.record_bytes) << c.code;
  }
}

TEST_F(StreamSourceTest, SoundGroupsCarryTheTonesOnTheBoardSampleClock) {
  fpga_.set(1, 2, true);
  sim::StreamSourceOptions o = fast();
  o.sample_rate_hz = 32500;
  sim::StreamSource src([this] { return fpga_.get(); }, o);
  const std::vector<uint8_t> s = take(src, 30);  // a little over two frames
  const uint32_t frames = static_cast<uint32_t>(s.size() / (400 * 496));
  ASSERT_GE(frames, 2u);
  // Seeded from the first group, so that group gives a step of 0 whatever value the counter starts
  // at.
  uint64_t count = le16(&s[4]);
  uint64_t advanced = 0;
  int16_t peak = 0;
  for (uint32_t rec = 0; rec < frames * 400; ++rec) {
    for (int g = 0; g < 2; ++g) {
      // Two six-byte groups follow the four-byte marker, each holding counter, left and right as
      // 16-bit values. Group 1 of record 1 starts at 496 + 4 + 6 = 506.
      const uint8_t* group = &s[rec * 496 + 4 + 6 * g];
      const uint16_t c16 = le16(group);
      // The 16-bit subtraction survives the counter's wrap: 0 after 0xFFFF still gives a step of
      // 1, while `count` goes on in 64 bits.
      const uint16_t step = static_cast<uint16_t>(c16 - static_cast<uint16_t>(count));
      ASSERT_LE(step, 1) << "the counter moves once per sample at most per group";
      count += step;
      advanced += step;
      int16_t l, r;
      sim::tone_sample(count, 32500, &l, &r);
      ASSERT_EQ(static_cast<int16_t>(le16(group + 2)), l);
      ASSERT_EQ(static_cast<int16_t>(le16(group + 4)), r);
      if (l > peak) peak = l;
    }
  }
  // 32500 samples per second over 60 frames per second.
  EXPECT_NEAR(static_cast<double>(advanced) / frames, 32500.0 / 60, 2);
  // The lower limit sits a little under 8192 because samples need not fall exactly on the crest of
  // the tone.
  EXPECT_GE(peak, 8150);
  EXPECT_LE(peak, 8192);
  int16_t l, r;
  // Integer division gives 73 / 4 = 18 samples, where the exact quarter period is about 18.5.
  sim::tone_sample(32500 / 440 / 4, 32500, &l, &r);  // near a quarter period of 440 Hz
  EXPECT_GT(l, 8000);
}

TEST_F(StreamSourceTest, FaultKnobs) {
  fpga_.set(1, 14, true);
  sim::StreamSource src([this] { return fpga_.get(); }, fast());
  uint8_t buf[16384];
  src.zero_length_transfers(2);
  EXPECT_EQ(src.next_transfer(buf, sizeof buf, never_), 0);
  EXPECT_EQ(src.next_transfer(buf, sizeof buf, never_), 0);
  // The knob takes a positive errno value; the transfer returns it negated.
  src.failing_transfers(1, EPROTO);
  EXPECT_EQ(src.next_transfer(buf, sizeof buf, never_), -EPROTO);
  EXPECT_EQ(src.next_transfer(buf, sizeof buf, never_), 16384);
  EXPECT_EQ(le32(buf), 0x8000CC33u) << "the knobs cost no stream bytes";

  // A stall holds the transfer until it is cancelled.
  src.stall(true);
  // Needs a flag of its own, since a stalled call given never_ would not return.
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel = true;
  });
  EXPECT_EQ(src.next_transfer(buf, sizeof buf, cancel), -ENOENT);
  canceller.join();
  src.stall(false);

  int disconnects = 0;
  // One more transfer succeeds, then every call reports the shutdown. The callback must run once,
  // not again on the repeated call.
  src.disconnect_after(1, [&] { ++disconnects; });
  EXPECT_EQ(src.next_transfer(buf, sizeof buf, never_), 16384);
  EXPECT_EQ(src.next_transfer(buf, sizeof buf, never_), -ESHUTDOWN);
  EXPECT_EQ(src.next_transfer(buf, sizeof buf, never_), -ESHUTDOWN);
  EXPECT_EQ(disconnects, 1);
}

TEST_F(StreamSourceTest, QueuedFaultsCorruptTheStream) {
  fpga_.set(1, 2, true);
  sim::StreamSource src([this] { return fpga_.get(); }, fast());
  sim::Fault f;
  f.kind = sim::FaultKind::flip_marker_bit;
  f.record = 7;
  f.bit = 16;
  src.queue_fault(f);
  const std::vector<uint8_t> s = take(src, 13);
  EXPECT_EQ(le32(&s[7 * 496]), 0xCC33u + (6u << 16));
  EXPECT_EQ(le32(&s[8 * 496]), 0xCC33u + (8u << 16));
}

TEST(TestPicture, QuadrantsAndTheMovingSquare) {
  std::vector<uint8_t> p;
  for (int width : {400, 320}) {
    const uint8_t* q = sim::quadrant_colours(width);
    // An 8-pixel square has 393 positions in a 400-pixel row, columns 0 to 392, so at one column
    // per frame the last two frames test the wrap at the right edge.
    for (uint64_t frame : {0ull, 5ull, 393ull, 394ull}) {
      sim::test_picture(width, frame, &p);
      auto at = [&](int x, int y) { return &p[(static_cast<size_t>(y) * width + x) * 3]; };
      // The table holds four RGB triples: upper left, upper right, lower left, lower right.
      EXPECT_EQ(0, memcmp(at(0, 0), q, 3));
      EXPECT_EQ(0, memcmp(at(width - 1, 0), q + 3, 3));
      EXPECT_EQ(0, memcmp(at(0, 239), q + 6, 3));
      EXPECT_EQ(0, memcmp(at(width - 1, 239), q + 9, 3));
      const int col = sim::square_column(width, frame);
      EXPECT_LE(col + 8, width);
      int black = 0;
      for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < width; ++x) {
          const uint8_t* px = at(x, y);
          if (px[0] == 0 && px[1] == 0 && px[2] == 0) {
            ++black;
            EXPECT_TRUE(y >= 116 && y <= 123 && x >= col && x < col + 8) << x << "," << y;
          }
        }
      }
      // 8 by 8 pixels. The count works only while no quadrant colour is itself black.
      EXPECT_EQ(black, 64);
    }
    EXPECT_EQ(sim::square_column(width, 1), sim::square_column(width, 0) + 1);
  }
  const uint8_t* lower = sim::quadrant_colours(320);
  EXPECT_EQ(lower[9], 128);
}

}  // namespace
