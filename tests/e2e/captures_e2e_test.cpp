// Screenshots and recordings in the whole viewer: build/quillon_demo on the
// simulated board with the keys p and r, its files in captures/ of the run's
// folder, the recordings decoded by build/quillon_decode.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/board_identify.h"
#include "core/app_state.h"
#include "core/options.h"
#include "tests/e2e/demo_run.h"

namespace {

using namespace std::chrono_literals;
using e2e::DemoRun;

constexpr auto kBoot = 90s;
constexpr auto kLine = 30s;
constexpr auto kEnd = 30s;

// What a decoded recording holds.
struct Decoded {
  int frames = -1;
  std::string dir;
  std::string output;
};

Decoded decode(DemoRun& run, const std::string& shown, const std::string& name) {
  Decoded d;
  d.dir = run.dir.file(name);
  qvtest::ChildProcess child({qvtest::build_dir() + "/quillon_decode", "--out", d.dir, run.dir.file(shown)});
  const std::optional<int> status = child.wait_exit(120s);
  d.output = child.output();
  if (status != 0) return d;
  const size_t at = d.output.rfind("frames: ");
  if (at != std::string::npos) d.frames = std::atoi(d.output.c_str() + at + 8);
  return d;
}

// The file a line names: "recording: captures/....qvr" and the like.
std::string named_file(const std::string& line) {
  const size_t at = line.find("captures/");
  return at == std::string::npos ? "" : line.substr(at);
}

// Every decoded frame shows the pattern of each screen it carries (types as
// the "frame N type T" lines say); returns the upper pictures' square
// columns in order.
std::vector<int> check_frames(const Decoded& d) {
  std::vector<int> columns;
  for (int k = 1; k <= d.frames; ++k) {
    char name[32];
    for (const char* screen : {"upper", "lower"}) {
      snprintf(name, sizeof name, "/%06d-%s.png", k, screen);
      if (!std::filesystem::exists(d.dir + name)) continue;
      e2e::Picture p;
      std::string why;
      EXPECT_TRUE(e2e::read_png(d.dir + name, &p)) << name;
      EXPECT_TRUE(e2e::shows_screen(p, screen[0] == 'u' ? 0 : 1, &why)) << name << ": " << why;
      if (screen[0] == 'u') columns.push_back(e2e::square_column(p));
    }
  }
  return columns;
}

// Seconds in "recording stopped: N MiB, S s".
double seconds_of(const std::string& line) {
  const size_t comma = line.rfind(", ");
  return comma == std::string::npos ? -1 : std::atof(line.c_str() + comma + 2);
}

// The thread-sanitizer build's simulated stream can be too slow to have
// brought a picture yet: there the key may answer that it has none, and the
// recordings may hold too few bytes for a frame. Its runs still go through
// every key, file and end, for the races; the live builds check the
// contents.
constexpr int kMinFrames = e2e::kLivePictureChecks ? 1 : 0;

// Bytes of one frame of combined 16-bit lines of both screens, the largest
// frame this test's recordings hold.
constexpr uintmax_t kCombinedFrameBytes = 400 * 976;

// Lets the recording named by `line` grow by at least `frames` frames of
// the largest kind: in the live builds until its file holds them (however
// busy the machine), at least `ms` milliseconds in every build.
void record_for(DemoRun& run, const std::string& line, int frames, int ms) {
  e2e::idle(*run.child, ms);
  if (!e2e::kLivePictureChecks) return;
  const std::string path = run.dir.file(named_file(line));
  const auto until = std::chrono::steady_clock::now() + kLine;
  std::error_code ec;
  while (std::filesystem::file_size(path, ec) < frames * kCombinedFrameBytes &&
         std::chrono::steady_clock::now() < until) {
    e2e::idle(*run.child, 50);
  }
}

// True with the screenshot read; false (a failure in the live builds) when
// the key took none.
bool screenshot(DemoRun& run, e2e::Picture* shot, std::string* name) {
  const size_t from = run.child->output().size();
  run.child->type("p");
  const std::string line = e2e::wait_line(*run.child, "screenshot: ", kLine, from);
  *name = named_file(line);
  if (name->empty()) {
    if (e2e::kLivePictureChecks || line != "screenshot: no picture to take") {
      ADD_FAILURE() << "no screenshot line: " << line << "\n" << run.child->output();
    }
    return false;
  }
  return e2e::read_png(run.dir.file(*name), shot);
}

// Layout 1 of both screens at 60 frames a second (a Pi 3, so the high frame
// rate is offered): p takes a screenshot; r, two seconds, r records the
// stream, whose decode shows the pattern in every frame, every whole frame
// of the file (no more than 60 a second) and the two tones; a layout change during a
// recording gives two files that both decode; Esc Esc ends the viewer.
TEST(Captures, ScreenshotAndRecordingsOfTheLiveViewer) {
  DemoRun run;
  e2e::start_demo(&run, {"-pi_grade", "3"});
  ASSERT_TRUE(run.child->wait_for("configuration done.", kBoot)) << run.child->output();
  std::string why;
  ASSERT_TRUE(e2e::wait_for_pattern(run, 1, 0, kBoot, &why)) << why;

  e2e::Picture shot;
  std::string shot_name;
  if (screenshot(run, &shot, &shot_name)) {
    EXPECT_EQ(shot_name.rfind("captures/shot-", 0), 0u);
    EXPECT_EQ(shot_name.size(), std::string("captures/shot-YYYYMMDD-HHMMSS.png").size()) << shot_name;
    EXPECT_TRUE(e2e::shows_upright_screens(shot, true, &why)) << why;
  }

  size_t from = run.child->output().size();
  run.child->type("r");
  const std::string started = e2e::wait_line(*run.child, "recording: ", kLine, from);
  ASSERT_EQ(started.rfind("recording: captures/rec-", 0), 0u) << run.child->output();
  record_for(run, started, 20, 2000);
  run.child->type("r");
  const std::string stopped = e2e::wait_line(*run.child, "recording stopped", kLine, from);
  ASSERT_EQ(stopped.rfind("recording stopped: ", 0), 0u) << run.child->output();

  const Decoded rec = decode(run, named_file(started), "rec");
  ASSERT_GE(rec.frames, kMinFrames) << rec.output;
  const std::vector<int> columns = check_frames(rec);
  EXPECT_EQ(static_cast<int>(columns.size()), rec.frames) << "a frame without its upper picture";
  if (e2e::kLivePictureChecks) {
    // Every whole frame the file holds decodes (combined 16-bit lines of
    // both screens, 400 records of 976 bytes; a part frame at each end and
    // the decoder's first frame to find its footing). How many the board
    // sent in the time depends on how busy the machine is, never more than
    // 60 a second.
    const double seconds = seconds_of(stopped);
    EXPECT_GT(seconds, 1.5) << stopped;
    const double bytes = static_cast<double>(std::filesystem::file_size(run.dir.file(named_file(started))));
    const int whole = static_cast<int>(bytes / kCombinedFrameBytes);
    EXPECT_GT(whole, 10) << stopped;
    EXPECT_GE(rec.frames, whole - 3) << stopped;
    EXPECT_LE(rec.frames, whole) << stopped;
    EXPECT_LT(rec.frames, 1.1 * seconds * 60 + 2) << stopped;
    e2e::Wav wav;
    ASSERT_TRUE(e2e::read_wav(rec.dir + "/audio.wav", &wav));
    EXPECT_EQ(wav.rate, 32500u);
    EXPECT_NEAR(e2e::tone_hz(wav, 0), 440.0, 440.0 * 0.02);
    EXPECT_NEAR(e2e::tone_hz(wav, 1), 660.0, 660.0 * 0.02);
  }

  // Layouts 2, 3 and 0 during a recording: layout 0 has the upper screen
  // only (a new rate code), so the file ends and the next one starts.
  from = run.child->output().size();
  run.child->type("r");
  const std::string first = e2e::wait_line(*run.child, "recording: ", kLine, from);
  ASSERT_FALSE(first.empty()) << run.child->output();
  record_for(run, first, 8, 700);
  for (int k = 0; k < 3; ++k) {
    run.child->type("1");
    e2e::idle(*run.child, 150);
  }
  const size_t split = run.child->output().find(first, from) + first.size();
  const std::string second = e2e::wait_line(*run.child, "recording: ", kLine, split);
  ASSERT_FALSE(second.empty()) << run.child->output();
  record_for(run, second, 8, 700);
  run.child->type("r");
  ASSERT_FALSE(e2e::wait_line(*run.child, "recording stopped", kLine, split).empty());
  for (const std::string& line : {first, second}) {
    const Decoded part = decode(run, named_file(line), line == first ? "first" : "second");
    EXPECT_GE(part.frames, e2e::kLivePictureChecks ? 6 : 0) << line << "\n" << part.output;
    check_frames(part);
    if (line == second) {
      EXPECT_EQ(part.output.find("type 4"), std::string::npos) << "layout 0 has no lower screen";
    }
  }

  run.child->type("\x1b\x1b");
  const std::optional<int> status = run.child->wait_exit(kEnd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
}

// The display turned by the settings file: the screenshot is upright all
// the same. A recording under way when Ctrl+C ends the viewer is finished
// before the process ends.
TEST(Captures, ScreenshotUprightOnATurnedDisplayAndRecordingEndedByCtrlC) {
  DemoRun run;
  // A settings file of this machine: layout 1, orientation 1.
  board_identify_from("/proc/cmdline", "/proc/cpuinfo");
  const int32_t entries[8] = {1, 1, 0, 1, 0, 2, 0, 1};
  std::string file(64, '\0');
  auto put = [&](size_t at, uint32_t v) {
    for (int b = 0; b < 4; ++b) file[at + b] = static_cast<char>(v >> (8 * b));
  };
  put(0, 100);
  put(12, cpu_serial.load());
  for (int i = 0; i < 8; ++i) put(16 + 4 * i, static_cast<uint32_t>(entries[i]));
  run.dir.write("rpi_quillon_view.sav", file);

  e2e::start_demo(&run, {"-pi_grade", "3"});
  ASSERT_TRUE(run.child->wait_for("configuration done.", kBoot)) << run.child->output();
  std::string why;
  ASSERT_TRUE(e2e::wait_for_pattern(run, 1, 1, kBoot, &why)) << why;
  e2e::Picture shot;
  std::string shot_name;
  if (screenshot(run, &shot, &shot_name)) {
    EXPECT_TRUE(e2e::shows_upright_screens(shot, true, &why)) << why;
  }

  const size_t from = run.child->output().size();
  run.child->type("r");
  const std::string started = e2e::wait_line(*run.child, "recording: ", kLine, from);
  ASSERT_FALSE(started.empty()) << run.child->output();
  record_for(run, started, 14, 1000);
  run.child->send_signal(SIGINT);
  const std::optional<int> status = run.child->wait_exit(kEnd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string& out = run.child->output();
  const size_t stopped = out.find("recording stopped: ", from);
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(stopped, out.find("exit process.", from)) << out;
  const Decoded rec = decode(run, named_file(started), "rec");
  EXPECT_GE(rec.frames, e2e::kLivePictureChecks ? 11 : 0) << rec.output;
  check_frames(rec);
}

// A disk far slower than the stream (each write takes 300 ms, a 2 MiB
// buffer): the recording ends with its one line, the viewer keeps showing
// the live picture, and the file holds consecutive frames up to its end.
TEST(Captures, ADiskTooSlowEndsTheRecordingAndThePictureGoesOn) {
  if (!e2e::kLivePictureChecks) {
    // RecordingTest.ABufferFilledByASlowDiskEndsTheRecordingWithOneLine
    // covers the writer's threads there.
    GTEST_SKIP() << "the thread-sanitizer build's simulated stream is slower than this disk";
  }
  DemoRun run;
  e2e::start_demo(&run, {"-pi_grade", "3"},
                  {"QUILLON_SIM_DISK_WRITE_MS=300", "QUILLON_SIM_RECORDING_BUFFER_KB=2048"});
  ASSERT_TRUE(run.child->wait_for("configuration done.", kBoot)) << run.child->output();
  std::string why;
  ASSERT_TRUE(e2e::wait_for_pattern(run, 1, 0, kBoot, &why)) << why;
  const size_t from = run.child->output().size();
  run.child->type("r");
  const std::string started = e2e::wait_line(*run.child, "recording: ", kLine, from);
  ASSERT_FALSE(started.empty()) << run.child->output();
  const std::string ended = e2e::wait_line(*run.child, "recording stopped", kLine, from);
  EXPECT_EQ(ended.rfind("recording stopped, the disk cannot keep up: ", 0), 0u) << run.child->output();

  if (e2e::kLivePictureChecks) {
    // Snapshots after the line: the pattern, with the square moving on.
    std::remove(run.snapshot().c_str());
    ASSERT_TRUE(e2e::wait_for_pattern(run, 1, 0, kLine, &why)) << why;
    e2e::Picture a, b;
    ASSERT_TRUE(e2e::read_png(run.snapshot(), &a));
    e2e::idle(*run.child, 300);
    ASSERT_TRUE(e2e::wait_for_pattern(run, 1, 0, kLine, &why)) << why;
    ASSERT_TRUE(e2e::read_png(run.snapshot(), &b));
    EXPECT_TRUE(a.rgb != b.rgb) << "the picture stood still";
  }

  const Decoded rec = decode(run, named_file(started), "rec");
  ASSERT_GT(rec.frames, 1) << rec.output;
  const std::vector<int> columns = check_frames(rec);
  for (size_t k = 1; k < columns.size(); ++k) {
    EXPECT_EQ(columns[k], (columns[k - 1] + 1) % 393) << "frame " << k + 1 << " does not follow frame " << k;
  }
  run.child->type("\x1b\x1b");
  const std::optional<int> status = run.child->wait_exit(kEnd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
}

}  // namespace
