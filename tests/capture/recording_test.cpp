// Recordings of the stream: the bytes taken on the capture loop's thread
// reach the file whole and in order behind their header; a new format
// starts the next file; a disk that does not keep up or is full ends the
// recording with one line, the file whole up to its last complete write.
// The writer runs on its own thread against a disk in the test's folder
// whose clocks and writes the test controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_state.h"
#include "capture/recording.h"
#include "core/app_state.h"
#include "core/options.h"
#include "fake_capture_disk.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qvtest::fake_disk;

constexpr uint32_t kChunk = 16384;  // one reaped transfer
constexpr int64_t kWait = 20000000000;

std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snprintf(start_dir, kStartDirSize, "%s", dir_.path().c_str());
    qvtest::install_fake_disk();
    decode_mode = 1;
    fpga_rate_code = 14;
    sample_rate = 32000;
    g_recording_settings.poll_ns = 1000000;
    testing::internal::CaptureStdout();
    ASSERT_EQ(recording_writer_start(), 1);
  }

  void TearDown() override {
    fake_disk().open_gate();
    recording_writer_stop(kWait);
    if (!captured_) testing::internal::GetCapturedStdout();
    qvtest::restore_capture_disk();
    g_recording_settings.buffer_bytes = 32u << 20;
    g_recording_settings.poll_ns = 10000000;
  }

  // Stops the writer and returns what the recording printed.
  std::string stop_writer() {
    EXPECT_TRUE(recording_writer_stop(kWait));
    captured_ = true;
    return testing::internal::GetCapturedStdout();
  }

  // Starts a recording and waits until it takes bytes.
  void start_recording() {
    recording_toggle();
    for (int i = 0; i < 20000 && !recording_active(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(recording_active(), 1);
  }

  // The capture loop's side: the bytes in transfers of 16384.
  static void take(const std::vector<uint8_t>& s) {
    for (size_t at = 0; at < s.size(); at += kChunk) {
      recording_take(s.data() + at, static_cast<uint32_t>(std::min<size_t>(kChunk, s.size() - at)));
    }
  }

  static bool wait_taken(int64_t bytes) {
    return fake_disk().wait([&] { return fake_disk().taken >= bytes; });
  }
  static bool wait_closes(int n) {
    return fake_disk().wait([&] { return fake_disk().closes >= n; });
  }

  // File names in captures/, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir_.file("captures"))) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("captures"))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string capture(const std::string& name) const { return read_file(dir_.file("captures/" + name)); }

  static RecordingHeader header_of(const std::string& file) {
    RecordingHeader h;
    EXPECT_EQ(decode_recording_header(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &h),
              RecordingHeaderCheck::recording);
    return h;
  }
  static std::string stream_of(const std::string& file) {
    return file.substr(std::min<size_t>(32, file.size()));
  }
  static std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

  qvtest::TempDir dir_;
  bool captured_ = false;
};

TEST_F(RecordingTest, RecordsEveryByteBehindItsHeader) {
  const std::vector<uint8_t> s = pattern_bytes(1048576 + 5000, 1);
  start_recording();
  take(s);
  ASSERT_TRUE(wait_taken(32 + static_cast<int64_t>(s.size())));
  fake_disk().advance(2500000000);
  recording_toggle();
  ASSERT_TRUE(wait_closes(1));
  const std::string out = stop_writer();

  EXPECT_EQ(out, "recording: captures/rec-20240305-060708.qvr\nrecording stopped: 1.0 MiB, 2.5 s\n");
  ASSERT_EQ(files(), std::vector<std::string>{"rec-20240305-060708.qvr"});
  const std::string f = capture("rec-20240305-060708.qvr");
  EXPECT_EQ(f.substr(0, 14), std::string("QVRECORD\x01\x00\x20\x00\x01\x0e", 14));
  const RecordingHeader h = header_of(f);
  EXPECT_EQ(h.mode, 1);
  EXPECT_EQ(h.code, 14);
  EXPECT_EQ(h.sample_rate, 32000u);
  EXPECT_EQ(h.start_s, 1709618828);
  EXPECT_EQ(h.start_ns, 0u);
  EXPECT_TRUE(stream_of(f) == str(s));
  // Only the writer thread touched the disk.
  EXPECT_EQ(fake_disk().threads.count(std::this_thread::get_id()), 0u);
}

// Each change of the stream's format (the menu's rate change, a mode of
// another run) ends the file at the first byte of the new format; the next
// file's header names it.
TEST_F(RecordingTest, ANewFormatEndsTheFileAndStartsTheNext) {
  const std::vector<uint8_t> a = pattern_bytes(200000, 2);
  const std::vector<uint8_t> b = pattern_bytes(300000, 3);
  const std::vector<uint8_t> c = pattern_bytes(50000, 4);
  start_recording();
  take(a);
  fpga_rate_code = 4;
  take(b);
  decode_mode = 3;
  take(c);
  ASSERT_TRUE(wait_taken(3 * 32 + static_cast<int64_t>(a.size() + b.size() + c.size())));
  recording_toggle();
  ASSERT_TRUE(wait_closes(3));
  const std::string out = stop_writer();

  const std::vector<std::string> names = {"rec-20240305-060708-2.qvr", "rec-20240305-060708-3.qvr",
                                          "rec-20240305-060708.qvr"};
  ASSERT_EQ(files(), names);
  const struct {
    const char* name;
    int mode, code;
    const std::vector<uint8_t>& bytes;
  } expected[] = {{"rec-20240305-060708.qvr", 1, 14, a},
                  {"rec-20240305-060708-2.qvr", 1, 4, b},
                  {"rec-20240305-060708-3.qvr", 3, 4, c}};
  std::string lines;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const std::string f = capture(e.name);
    const RecordingHeader h = header_of(f);
    EXPECT_EQ(h.mode, e.mode);
    EXPECT_EQ(h.code, e.code);
    EXPECT_TRUE(stream_of(f) == str(e.bytes));
    char mib[16];
    snprintf(mib, sizeof mib, "%.1f", static_cast<double>(f.size()) / 1048576.0);
    lines += std::string("recording: captures/") + e.name + "\nrecording stopped: " + mib + " MiB, 0.0 s\n";
  }
  EXPECT_EQ(out, lines);
}

// The disk holds every write: the capture loop's copies never wait. Once
// the buffer is full the recording takes nothing more, and the file gets
// exactly the bytes taken before.
TEST_F(RecordingTest, ABufferFilledByASlowDiskEndsTheRecordingWithOneLine) {
  g_recording_settings.buffer_bytes = 256 * 1024;
  {
    std::lock_guard<std::mutex> hold(fake_disk().mutex);
    fake_disk().gate_open = false;
  }
  const std::vector<uint8_t> s = pattern_bytes(64 * kChunk, 5);
  start_recording();
  take(s);  // would never return if a copy waited for the disk
  ASSERT_TRUE(fake_disk().wait([] { return fake_disk().writes_held == 1; }));
  EXPECT_EQ(fake_disk().taken, 0);
  fake_disk().open_gate();
  ASSERT_TRUE(wait_closes(1));
  take(s);  // the ended recording takes no more
  const std::string out = stop_writer();

  EXPECT_EQ(out,
            "recording: captures/rec-20240305-060708.qvr\n"
            "recording stopped, the disk cannot keep up: 0.3 MiB, 0.0 s\n");
  const std::string f = capture("rec-20240305-060708.qvr");
  EXPECT_EQ(header_of(f).code, 14);
  EXPECT_TRUE(stream_of(f) == str(s).substr(0, 256 * 1024));
  EXPECT_EQ(recording_active(), 0);
}

// A full disk takes part of a write and then refuses: the file is cut back
// to its last complete write, so it holds only whole writes of the stream.
TEST_F(RecordingTest, AFullDiskCutsTheFileBackToItsLastCompleteWrite) {
  {
    std::lock_guard<std::mutex> hold(fake_disk().mutex);
    fake_disk().full_after = 32 + 100000 + 5;
  }
  const std::vector<uint8_t> s = pattern_bytes(400000, 6);
  start_recording();
  take(s);
  ASSERT_TRUE(wait_closes(1));
  const std::string out = stop_writer();

  EXPECT_EQ(
      out.rfind("recording: captures/rec-20240305-060708.qvr\nrecording stopped, the disk is full: ", 0), 0u)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  const std::string f = capture("rec-20240305-060708.qvr");
  const std::string stream = stream_of(f);
  EXPECT_LT(f.size(), 32u + 100000 + 5);
  EXPECT_EQ(stream.size() % kChunk, 0u) << "part of a write left in the file";
  EXPECT_TRUE(stream == str(s).substr(0, stream.size()));
  EXPECT_EQ(recording_active(), 0);
}

TEST_F(RecordingTest, StopsWhenTheStreamEndsAndWhenTheWriterStops) {
  const std::vector<uint8_t> a = pattern_bytes(70000, 7);
  start_recording();
  take(a);
  recording_stream_ended();  // the capture loop's end
  ASSERT_TRUE(wait_closes(1));
  EXPECT_EQ(recording_active(), 0);
  fake_disk().wall_ns += 61000000000;  // a minute later
  start_recording();
  take(a);
  const std::string out = stop_writer();  // every end of the viewer
  EXPECT_EQ(out,
            "recording: captures/rec-20240305-060708.qvr\nrecording stopped: 0.1 MiB, 0.0 s\n"
            "recording: captures/rec-20240305-060809.qvr\nrecording stopped: 0.1 MiB, 0.0 s\n");
  for (const std::string& name : files()) EXPECT_TRUE(stream_of(capture(name)) == str(a)) << name;
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(RecordingTest, WithoutAStreamOrAFolderNothingIsRecorded) {
  start_recording();
  recording_toggle();
  for (int i = 0; i < 20000 && recording_active(); ++i) std::this_thread::sleep_for(1ms);
  // captures/ taken by a file: the recording cannot start its file.
  std::ofstream(dir_.file("captures")) << "x";
  start_recording();
  const std::vector<uint8_t> a = pattern_bytes(kChunk, 8);
  take(a);
  for (int i = 0; i < 20000 && recording_active(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(recording_active(), 0);
  const std::string out = stop_writer();
  EXPECT_EQ(out,
            "recording stopped: no stream came\n"
            "recording: cannot create captures/rec-20240305-060708.qvr: Not a directory\n");
  testing::internal::CaptureStdout();
  recording_toggle();  // no writer any more
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "recording: not available in this run\n");
}

TEST(RecordingHeaderTest, OnlyAWholeHeaderOfAKnownFormatIsARecording) {
  RecordingHeader h;
  h.mode = 3;
  h.code = 4;
  h.sample_rate = 32768;
  h.start_s = 1709618828;
  h.start_ns = 123456789;
  uint8_t good[kRecordingHeaderBytes];
  encode_recording_header(h, good);
  RecordingHeader back;
  ASSERT_EQ(decode_recording_header(good, sizeof good, &back), RecordingHeaderCheck::recording);
  EXPECT_EQ(back.mode, 3);
  EXPECT_EQ(back.code, 4);
  EXPECT_EQ(back.sample_rate, 32768u);
  EXPECT_EQ(back.start_s, 1709618828);
  EXPECT_EQ(back.start_ns, 123456789u);
  EXPECT_EQ(back.header_bytes, 32u);

  const struct {
    const char* what;
    size_t at;
    uint8_t value;
    size_t length;
    RecordingHeaderCheck check;
  } cases[] = {
      {"raw stream", 0, 0x33, 32, RecordingHeaderCheck::not_one},
      {"short file", 0, 'Q', 4, RecordingHeaderCheck::not_one},
      {"cut header", 0, 'Q', 20, RecordingHeaderCheck::damaged},
      {"newer version", 8, 2, 32, RecordingHeaderCheck::unsupported},
      {"version 0", 8, 0, 32, RecordingHeaderCheck::damaged},
      {"short header length", 10, 16, 32, RecordingHeaderCheck::damaged},
      {"mode 2", 12, 2, 32, RecordingHeaderCheck::damaged},
      {"mode 3 with code 14", 13, 14, 32, RecordingHeaderCheck::damaged},
      {"code 5", 13, 5, 32, RecordingHeaderCheck::damaged},
      {"no sample rate", 16, 0, 32, RecordingHeaderCheck::damaged},
  };
  for (const auto& c : cases) {
    uint8_t bytes[kRecordingHeaderBytes];
    memcpy(bytes, good, sizeof bytes);
    bytes[c.at] = c.value;
    if (c.at == 16) memset(bytes + 16, 0, 4);
    EXPECT_EQ(decode_recording_header(bytes, c.length, &back), c.check) << c.what;
  }
}

}  // namespace
