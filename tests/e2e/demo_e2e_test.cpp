// The whole viewer as a user runs it: build/quillon_demo under a
// pseudo-terminal on the simulated board, offscreen, each run bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/e2e/demo_run.h"

namespace {

using namespace std::chrono_literals;
using e2e::DemoRun;

constexpr auto kBoot = 90s;     // boot, FPGA set-up and the first frames
constexpr auto kPicture = 30s;  // a key's effect reaching a snapshot
constexpr auto kEnd = 30s;      // the lifecycle's bounded stop, with room
#if defined(__SANITIZE_THREAD__)
constexpr double kSoundSeconds = 0.25;
#else
constexpr double kSoundSeconds = 1.0;
#endif
const std::string kBanner = "[quillon viewer for raspbian] ver 1.07";
// The board's boot in the run that looks at the start-up screen: long enough
// that the first presented frames (Mesa's set-up included, which is slow
// under the sanitizers' interceptors) come before streaming starts.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const std::string kSlowBoot = "QUILLON_SIM_BOOT_MS=10000";
#else
const std::string kSlowBoot = "QUILLON_SIM_BOOT_MS=3000";
#endif

// Entries 0..7 of a settings file (16 + 4 i, little-endian); empty when the
// file is missing or short.
std::vector<int32_t> saved_entries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int32_t> e;
  if (bytes.size() != 64) return e;
  for (int i = 0; i < 8; ++i) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<uint8_t>(bytes[16 + 4 * i + b]);
    e.push_back(static_cast<int32_t>(v));
  }
  return e;
}

std::vector<int32_t> wait_for_settings(DemoRun& run, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<int32_t> e;
  while (std::chrono::steady_clock::now() < end) {
    e = saved_entries(run.dir.file("rpi_quillon_view.sav"));
    if (!e.empty()) break;
    e2e::idle(*run.child, 50);
  }
  return e;
}

void key(DemoRun& run, const std::string& bytes) {
  run.child->type(bytes);
  e2e::idle(*run.child, 150);
}

// Steps orientation (hot key 2) and layout (hot key 1) live and checks the
// picture after each step: orientations 0..3 in layout 1, then 3..2 wrapping
// through 0 and 1 in layout 0. Ends in layout 0, orientation 2.
void walk_layouts_and_orientations(DemoRun& run) {
  std::string why;
  ASSERT_TRUE(e2e::wait_for_pattern(run, 1, 0, kPicture, &why)) << why;
  for (int o = 1; o <= 3; ++o) {
    key(run, "2");
    ASSERT_TRUE(e2e::wait_for_pattern(run, 1, o, kPicture, &why)) << why;
  }
  key(run, "1");  // 2
  key(run, "1");  // 3
  key(run, "1");  // 0
  ASSERT_TRUE(e2e::wait_for_pattern(run, 0, 3, kPicture, &why)) << why;
  for (int o : {0, 1, 2}) {
    key(run, "2");
    ASSERT_TRUE(e2e::wait_for_pattern(run, 0, o, kPicture, &why)) << why;
  }
}

// 16-bit capture: the start-up legend, the live picture in layouts 0 and 1
// and every orientation through hot keys, the exit item with value 0 saving
// the settings, Esc Esc, and the sound recorded meanwhile.
TEST(Demo, LivePictureKeysSaveAndSoundIn16Bit) {
  DemoRun run;
  e2e::start_demo(&run, {"-sndrate", "32000"}, {"QUILLON_SIM_SAMPLE_RATE=32000", kSlowBoot});
  ASSERT_TRUE(run.child->wait_for(kBanner, kBoot)) << run.child->output();

  // Before streaming: black pictures and the start-up legend at the upper
  // left (32 pixels in), left of the upper picture's rectangle.
  e2e::Picture first;
  const auto end = std::chrono::steady_clock::now() + kBoot;
  while (!e2e::read_png(run.snapshot(), &first) && std::chrono::steady_clock::now() < end)
    e2e::idle(*run.child, 20);
  ASSERT_EQ(first.width, e2e::kWidth) << run.child->output();
  ASSERT_FALSE(run.child->wait_for("configuration done.", 0ms))
      << "snapshot too late for the start-up screen";
  int lit = 0;
  for (uint32_t y = 34; y < 70; ++y) {
    for (uint32_t x = 34; x < 118; ++x) lit += first.at(x, y)[0] > 8 ? 1 : 0;
  }
  EXPECT_GT(lit, 100) << "no start-up legend";
  EXPECT_LT(first.at(220, 60)[0] + first.at(220, 60)[1] + first.at(220, 60)[2], 24) << "picture not black";
  std::string why;
  EXPECT_FALSE(e2e::shows_pattern(first, 1, 0, &why));

  ASSERT_TRUE(run.child->wait_for("configuration done.", kBoot)) << run.child->output();
  walk_layouts_and_orientations(run);
  if (HasFatalFailure()) return;

  // Up opens the menu at the exit item (value 0); Enter ("c") saves and
  // the viewer goes on.
  key(run, "\x1b[A");
  key(run, "c");
  std::vector<int32_t> e = wait_for_settings(run, kPicture);
  ASSERT_EQ(e.size(), 8u) << "no settings file";
  EXPECT_EQ(e[0], 0);  // layout
  EXPECT_EQ(e[1], 2);  // orientation
  ASSERT_TRUE(e2e::wait_for_pattern(run, 0, 2, kPicture, &why)) << why;

  // Sound recorded before the end (the file grows as the stand-in plays; its
  // header is completed at the close). The thread-sanitizer build's audio
  // thread, woken like the render loop, keeps up with only part of it.
  const auto sound_end = std::chrono::steady_clock::now() + kPicture;
  while (std::filesystem::exists(run.wav()) &&
         std::filesystem::file_size(run.wav()) < 44 + static_cast<size_t>(2 * kSoundSeconds * 4 * 32000) &&
         std::chrono::steady_clock::now() < sound_end) {
    e2e::idle(*run.child, 100);
  }
  const size_t before_end = run.child->output().size();
  run.child->type("\x1b\x1b");
  std::optional<int> status = run.child->wait_exit(kEnd);
  ASSERT_TRUE(status.has_value()) << "Esc Esc did not end the viewer";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(run.child->output().find("exit process.", before_end), std::string::npos) << run.child->output();

  // The sound: the board's 440 Hz left and 660 Hz right at the rate the
  // viewer was given.
  e2e::Wav wav;
  ASSERT_TRUE(e2e::read_wav(run.wav(), &wav));
  EXPECT_EQ(wav.rate, 32000u);
  ASSERT_EQ(wav.channels, 2u);
  EXPECT_GT(wav.samples.size(), static_cast<size_t>(kSoundSeconds * 2 * 32000)) << "too little sound";
  EXPECT_NEAR(e2e::tone_hz(wav, 0), 440.0, 440.0 * 0.02);
  EXPECT_NEAR(e2e::tone_hz(wav, 1), 660.0, 660.0 * 0.02);
}

// The menu's colour item set to 24-bit and the exit item with value 1: the
// file holds the choices, the program starts over (banner again) and comes
// back with them in 24-bit capture; SIGINT then ends it.
TEST(Demo, RestartComesBackWithTheSavedSettingsIn24Bit) {
  DemoRun run;
  // A Pi 3 class board: the colour item is offered only from generation 3.
  e2e::start_demo(&run, {"-pi_grade", "3"});
  ASSERT_TRUE(run.child->wait_for("configuration done.", kBoot)) << run.child->output();
  std::string why;
  ASSERT_TRUE(e2e::wait_for_pattern(run, 1, 0, kPicture, &why)) << why;
  key(run, "1");  // layout 2
  key(run, "1");  // layout 3
  key(run, "1");  // layout 0
  key(run, "2");  // orientation 1
  ASSERT_TRUE(e2e::wait_for_pattern(run, 0, 1, kPicture, &why)) << why;

  key(run, "\x1b[A");  // open at the exit item (8)
  key(run, "\x1b[A");  // audio output (7)
  key(run, "\x1b[A");  // colour depth (6)
  key(run, "x");       // 24-bit
  key(run, "\x1b[B");  // 7
  key(run, "\x1b[B");  // 8
  key(run, "x");       // value 1: save and restart
  const size_t restart_at = run.child->output().size();
  key(run, "c");
  ASSERT_TRUE(run.child->wait_for("Restart process....", kEnd, restart_at)) << run.child->output();
  std::vector<int32_t> e = saved_entries(run.dir.file("rpi_quillon_view.sav"));
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(e[0], 0);
  EXPECT_EQ(e[1], 1);
  EXPECT_EQ(e[6], 1);  // 24-bit
  const size_t again = run.child->output().find("Restart process....", restart_at);
  ASSERT_TRUE(run.child->wait_for(kBanner, kEnd, again)) << run.child->output();
  ASSERT_TRUE(run.child->wait_for("configuration done.", kBoot, again)) << run.child->output();
  // The new run's display starts with the saved layout and orientation.
  std::remove(run.snapshot().c_str());
  ASSERT_TRUE(e2e::wait_for_pattern(run, 0, 1, kPicture, &why)) << why;
  key(run, "1");  // layout 1, both screens in 24-bit
  ASSERT_TRUE(e2e::wait_for_pattern(run, 1, 1, kPicture, &why)) << why;
  key(run, "2");
  ASSERT_TRUE(e2e::wait_for_pattern(run, 1, 2, kPicture, &why)) << why;

  const size_t before_end = run.child->output().size();
  run.child->send_signal(SIGINT);
  std::optional<int> status = run.child->wait_exit(kEnd);
  ASSERT_TRUE(status.has_value()) << "SIGINT did not end the viewer";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(run.child->output().find("exit process.", before_end), std::string::npos) << run.child->output();
}

// Pixels of a snapshot region (x0..x1, y0..y1, rows counted from the top)
// that are not black.
int lit_pixels(const e2e::Picture& p, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  int lit = 0;
  for (uint32_t y = y0; y < y1 && y < p.height; ++y) {
    for (uint32_t x = x0; x < x1 && x < p.width; ++x) {
      const uint8_t* px = p.at(x, y);
      lit += px[0] + px[1] + px[2] > 24 ? 1 : 0;
    }
  }
  return lit;
}

// Polls the snapshot until `shown` says yes or the time-out passes; `last`
// receives the last snapshot read.
template <typename Shown>
bool wait_for_snapshot(DemoRun& run, std::chrono::seconds timeout, e2e::Picture* last, Shown shown) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (e2e::read_png(run.snapshot(), last) && shown(*last)) return true;
    e2e::idle(*run.child, 50);
  }
  return false;
}

// At 1920 x 1080 the pictures of layout 1 leave bare the start-up legend's
// corner, the band between the two pictures (across which the menu panel
// lies) and the corner of the frame-rate digits. Each presented frame starts
// from black, so the live picture shows neither the start-up legend, nor
// the closed menu, nor the switched-off frame-rate figure.
TEST(Demo, LivePictureAt1920x1080KeepsNothingOfEarlierFrames) {
  struct Region {
    const char* name;
    uint32_t x0, y0, x1, y1;
  };
  const Region legend{"start-up legend", 32, 32, 456, 72};
  const Region band{"menu band between the pictures", 710, 484, 1210, 596};
  const Region digits{"frame-rate digits", 1858, 1038, 1920, 1078};

  DemoRun run;
  e2e::start_demo(&run, {}, {"QUILLON_DISPLAY=offscreen:1920x1080", "QUILLON_SNAPSHOT_EVERY=10", kSlowBoot});
  ASSERT_TRUE(run.child->wait_for(kBanner, kBoot)) << run.child->output();
  e2e::Picture shot;
  ASSERT_TRUE(wait_for_snapshot(run, kBoot, &shot, [](const e2e::Picture&) { return true; }));
  ASSERT_EQ(shot.width, 1920u);
  ASSERT_FALSE(run.child->wait_for("configuration done.", 0ms))
      << "snapshot too late for the start-up screen";
  ASSERT_GT(lit_pixels(shot, legend.x0, legend.y0, legend.x1, legend.y1), 100) << "no start-up legend";
  ASSERT_TRUE(run.child->wait_for("configuration done.", kBoot)) << run.child->output();
  std::string why;
  ASSERT_TRUE(e2e::wait_for_pattern(run, 1, 0, kPicture, &why)) << why;

  // Up opens the menu (at the exit item, value 0); Enter saves and closes it.
  key(run, "\x1b[A");
  if (e2e::kLivePictureChecks) {
    EXPECT_TRUE(wait_for_snapshot(run, kPicture, &shot, [&](const e2e::Picture& p) {
      return lit_pixels(p, band.x0, band.y0, band.x1, band.y1) > 100;
    })) << "no menu panel";
  }
  key(run, "c");
  // Hot key 5 shows the frame rate, and switches it off again.
  key(run, "5");
  if (e2e::kLivePictureChecks) {
    EXPECT_TRUE(wait_for_snapshot(run, kPicture, &shot, [&](const e2e::Picture& p) {
      return lit_pixels(p, digits.x0, digits.y0, digits.x1, digits.y1) > 50;
    })) << "no frame-rate digits";
  }
  key(run, "5");
  e2e::idle(*run.child, 300);

  if (e2e::kLivePictureChecks) {
    // A snapshot taken from now on shows the live picture and nothing else.
    std::remove(run.snapshot().c_str());
    std::string leftovers = "no snapshot with the pattern";
    const bool clean = wait_for_snapshot(run, kPicture, &shot, [&](const e2e::Picture& p) {
      if (!e2e::shows_pattern(p, 1, 0, &leftovers)) return false;
      leftovers.clear();
      for (const Region& r : {legend, band, digits}) {
        const int lit = lit_pixels(p, r.x0, r.y0, r.x1, r.y1);
        if (lit > 0) leftovers += std::string(r.name) + ": " + std::to_string(lit) + " pixels lit; ";
      }
      return leftovers.empty();
    });
    EXPECT_TRUE(clean) << leftovers;
  }

  run.child->send_signal(SIGINT);
  std::optional<int> status = run.child->wait_exit(kEnd);
  ASSERT_TRUE(status.has_value()) << "SIGINT did not end the viewer";
  EXPECT_EQ(*status, 1);
}

// A board whose stream stalls mid-stream: Esc Esc still ends the viewer,
// main stopping the stream and closing the device after its 2 s wait.
TEST(Demo, StalledBoardStillEnds) {
  DemoRun run;
  // The stall comes about a second after streaming starts (later on a slow
  // lane: the order of the two lines does not matter to the end).
  e2e::start_demo(&run, {}, {"QUILLON_SIM_STALL_AFTER_MS=2500"});
  ASSERT_TRUE(run.child->wait_for("configuration done.", kBoot)) << run.child->output();
  ASSERT_TRUE(run.child->wait_for("board stream stalled", kBoot)) << run.child->output();
  e2e::idle(*run.child, 300);
  run.child->type("\x1b\x1b");
  std::optional<int> status = run.child->wait_exit(kEnd);
  ASSERT_TRUE(status.has_value()) << "stalled board: the viewer did not end\n" << run.child->output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(run.child->output().find("exit process."), std::string::npos);
}

// Esc Esc while the bare board re-enumerates (here for a whole minute): the
// wait for it notices the stop, so the viewer ends within a few seconds,
// without waiting out the boot or configuring the FPGA, and without sending
// anything to a device it has closed.
TEST(Demo, EscEscDuringASlowBootEndsWithinSeconds) {
  DemoRun run;
  e2e::start_demo(&run, {}, {"QUILLON_SIM_BOOT_MS=60000"});
  // Into the wait for the booted board, with the display set up (slow under
  // the sanitizers) and the terminal in its key mode.
  ASSERT_TRUE(run.child->wait_for("USB packet size= 512", kBoot)) << run.child->output();
  ASSERT_TRUE(run.child->wait_for("display resolution=", kBoot)) << run.child->output();
  e2e::idle(*run.child, 1000);
  ASSERT_EQ(run.child->output().find("bulk_in device found"), std::string::npos) << run.child->output();
  run.child->type("\x1b\x1b");
  std::optional<int> status = run.child->wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "Esc Esc during the boot did not end the viewer\n"
                                  << run.child->output();
  EXPECT_EQ(*status, 1);
  const std::string& out = run.child->output();
  EXPECT_NE(out.find("exit process."), std::string::npos) << out;
  EXPECT_EQ(out.find("ERR: bulk_write"), std::string::npos) << out;
  EXPECT_EQ(out.find("device resetting error"), std::string::npos) << out;
  EXPECT_EQ(out.find("configuration done."), std::string::npos) << out;
  EXPECT_EQ(out.find("device not found."), std::string::npos) << out;
}

// A board unplugged mid-stream: the capture loop ends, and with it the
// program run, without a key.
TEST(Demo, DisconnectedBoardEndsTheRun) {
  DemoRun run;
  e2e::start_demo(&run, {}, {"QUILLON_SIM_DISCONNECT_AFTER=120"});
  ASSERT_TRUE(run.child->wait_for("configuration done.", kBoot)) << run.child->output();
  std::optional<int> status = run.child->wait_exit(kBoot);
  ASSERT_TRUE(status.has_value()) << "disconnected board: the viewer did not end\n" << run.child->output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(run.child->output().find("exit process."), std::string::npos);
}

// Simulator settings are checked before anything starts.
TEST(Demo, MalformedSimulatorSettingStops) {
  for (const char* setting : {"QUILLON_SIM_FPS=fast", "QUILLON_SIM_BOOT_MS=-5", "QUILLON_SIM_RUNNING=2",
                              "QUILLON_SIM_RECORD_VERSION=256", "QUILLON_SIM_SAMPLE_RATE=32000x"}) {
    DemoRun run;
    e2e::start_demo(&run, {}, {setting});
    std::optional<int> status = run.child->wait_exit(kEnd);
    ASSERT_TRUE(status.has_value()) << setting;
    EXPECT_EQ(*status, 2) << setting;
    const std::string name(setting, std::string(setting).find('='));
    EXPECT_NE(run.child->output().find("quillon_demo: " + name), std::string::npos) << run.child->output();
    EXPECT_EQ(run.child->output().find(kBanner), std::string::npos) << setting;
  }
}

}  // namespace
