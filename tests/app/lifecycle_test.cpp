// The program run as a user meets it: the built viewer and the lifecycle
// probe (the same main with test hooks) under a pseudo-terminal.
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fake_drm.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qvtest::ChildProcess;

const std::string kBanner = "[quillon viewer for raspbian] ver 1.07";

std::string viewer() { return qvtest::build_dir() + "/rpi_quillon_view"; }
std::string probe() { return qvtest::build_dir() + "/tests/lifecycle_probe"; }

std::vector<std::string> glob_matches(const char* pattern) {
  std::vector<std::string> found;
  glob_t g{};
  if (glob(pattern, 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return found;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Lifecycle, HelpPrintsAndExitsZeroBeforeAnyThread) {
  ChildProcess child({viewer(), "-?", "-btntype2"});
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(child.output().find("-btntype2\tbutton asign type2"), std::string::npos);
  EXPECT_EQ(child.output().find("Button gpio assign"), std::string::npos);
  EXPECT_EQ(child.output().find("exit process."), std::string::npos);
}

TEST(Lifecycle, WithoutBoardStaysUpUntilSigint) {
  qvtest::SpawnOptions offscreen;
  offscreen.env = {"QUILLON_DISPLAY=offscreen:1280x720"};
  ChildProcess child({viewer()}, offscreen);
  ASSERT_TRUE(child.wait_for("device not found.", 10s)) << child.output();
  EXPECT_NE(child.output().find(kBanner), std::string::npos);
  EXPECT_NE(child.output().find("rpi board revision= 0x"), std::string::npos);
  // The viewer keeps its start-up state: still running a moment later.
  EXPECT_FALSE(child.wait_exit(300ms).has_value());
  const auto start = std::chrono::steady_clock::now();
  child.send_signal(SIGINT);
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << child.output();
  EXPECT_EQ(*status, 1) << child.output();
  // Well inside the shutdown's own bound (five waits of at most 3 s), with
  // room for a slow display teardown under the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(child.output().find("exit process."), std::string::npos);
}

// No X display and no display device (this machine): the viewer says so in
// one line and ends through the display set-up's assertion instead of
// streaming to a screen nobody sees.
TEST(Lifecycle, WithoutAnyDisplaySaysSoAndEndsThroughTheSetUpsFailure) {
  if (!glob_matches("/dev/dri/card*").empty()) GTEST_SKIP() << "this machine has a display device";
  // The assertion aborts: no core file (the child inherits the limit).
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  core.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &core);
  struct Case {
    const char* setting;
    const char* line;
  };
  const Case cases[] = {
      {"QUILLON_DISPLAY=",
       "no display found (no X display, no connected display on /dev/dri/card*); choose one with "
       "QUILLON_DISPLAY=x11, kms[:CONNECTOR][@WIDTHxHEIGHT] or offscreen:WIDTHxHEIGHT"},
      {"QUILLON_DISPLAY=kms", "kms: no display device (/dev/dri/card*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    qvtest::SpawnOptions options;
    options.env = {"DISPLAY=", c.setting};
    ChildProcess child({viewer()}, options);
    const auto status = child.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << child.output();
    EXPECT_EQ(*status, 128 + SIGABRT) << child.output();
    EXPECT_EQ(count(child.output(), c.line), 1u) << child.output();
    EXPECT_NE(child.output().find("draw.c:682: init_ogl: Assertion `g_egl_display!=EGL_NO_DISPLAY' failed."),
              std::string::npos)
        << child.output();
    EXPECT_EQ(child.output().find("display resolution="), std::string::npos) << child.output();
  }
}

// A display taken whole (a fake KMS device here) comes back to the console
// at the ends that run no teardown of their own and at the orderly stop.
TEST(Lifecycle, EveryEndGivesATakenDisplayBackToTheConsole) {
  const std::string restored = std::string("fake drm: ") + fakedrm::kConsoleBack;
  {
    SCOPED_TRACE("interrupt shutdown");
    ChildProcess child({probe(), "--scale", "50000000", "--fake-kms", "--"});
    ASSERT_TRUE(child.wait_for("scheduling", 10s)) << child.output();
    EXPECT_EQ(count(child.output(), restored), 0u) << child.output();
    child.send_signal(SIGINT);
    const auto status = child.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << child.output();
    EXPECT_EQ(*status, 1) << child.output();
    EXPECT_EQ(count(child.output(), restored), 1u) << child.output();
  }
  {
    SCOPED_TRACE("orderly stop");
    ChildProcess child({probe(), "--scale", "50000000", "--fake-kms", "--quit-after", "300", "--"});
    const auto status = child.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << child.output();
    EXPECT_EQ(*status, 1) << child.output();
    EXPECT_EQ(count(child.output(), restored), 1u) << child.output();
    EXPECT_LT(child.output().find(restored), child.output().find("exit process.")) << child.output();
  }
}

TEST(Lifecycle, SigintWithAStuckThreadStillEndsWithinTheBounds) {
  for (const char* thread : {"input", "gpio", "capture", "render", "audio"}) {
    // One lifecycle second lasts 50 ms here, so the 3 s waits take 150 ms.
    ChildProcess child({probe(), "--scale", "50000000", "--stuck", thread, "--"});
    ASSERT_TRUE(child.wait_for("scheduling", 10s)) << child.output();
    EXPECT_FALSE(child.wait_exit(200ms).has_value());
    child.send_signal(SIGINT);
    child.send_signal(SIGINT);  // a second SIGINT changes nothing
    const auto status = child.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << thread << '\n' << child.output();
    EXPECT_EQ(*status, 1) << thread << '\n' << child.output();
    EXPECT_EQ(count(child.output(), "exit process."), 1u) << thread;
  }
}

TEST(Lifecycle, SigintLeavesAThreadThatEndsLateToTheProcessExit) {
  // The shutdown gives up on the render thread after its 3 s (150 ms here);
  // the thread ends while the process is ending and must leave nothing
  // joinable behind (the thread sanitizer's exit reports it otherwise).
  ChildProcess child({probe(), "--scale", "50000000", "--late-render", "400", "--"});
  ASSERT_TRUE(child.wait_for("display resolution=", 10s)) << child.output();
  EXPECT_FALSE(child.wait_exit(200ms).has_value());
  child.send_signal(SIGINT);
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << child.output();
  EXPECT_EQ(*status, 1) << child.output();
  EXPECT_EQ(count(child.output(), "exit process."), 1u) << child.output();
}

TEST(Lifecycle, InputThreadEndingStopsTheRunInOrder) {
  ChildProcess child({probe(), "--scale", "50000000", "--quit-after", "300", "--"});
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << child.output();
  EXPECT_EQ(*status, 1) << child.output();
  EXPECT_EQ(count(child.output(), kBanner), 1u);
  EXPECT_NE(child.output().find("exit process."), std::string::npos);
}

TEST(Lifecycle, RestartRepeatsTheStartUp) {
  ChildProcess child(
      {probe(), "--scale", "50000000", "--quit-after", "300", "--restart-once", "--", "-btntype2"});
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << child.output();
  const std::string& out = child.output();
  EXPECT_EQ(*status, 1) << out;
  EXPECT_EQ(count(out, kBanner), 2u);
  EXPECT_EQ(count(out, "rpi board revision="), 2u);
  EXPECT_EQ(count(out, "Button gpio assign"), 2u);  // options parsed again
  const size_t restart = out.find("\r\nRestart process....");
  ASSERT_NE(restart, std::string::npos) << out;
  EXPECT_LT(restart, out.rfind(kBanner));
  EXPECT_EQ(count(out, "exit process."), 1u);
}

TEST(Lifecycle, SavesAfterARestartLandInTheFolderTheViewerStartedIn) {
  // A real folder stands in for the usbfs root: one bus with a root hub,
  // no board. Each run searches it, steps the orientation and saves through
  // the exit item; the first run also asks for the restart.
  qvtest::TempDir start;
  qvtest::TempDir usbfs;
  usbfs.write("001/001", std::string("\x12\x01\x00\x02\x09\x00\x00\x40\x6b\x1d\x02\x00", 12));
  qvtest::SpawnOptions options;
  options.cwd = start.path();
  ChildProcess child({probe(), "--scale", "50000000", "--quit-after", "200", "--restart-once", "--usbfs-root",
                      usbfs.path(), "--save-each-run", "--"},
                     options);
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << child.output();
  EXPECT_EQ(*status, 1) << child.output();
  // Both runs searched the folder (the library and the capture loop each
  // say so).
  EXPECT_GE(count(child.output(), "device not found."), 2u) << child.output();
  EXPECT_EQ(count(child.output(), kBanner), 2u) << child.output();

  std::ifstream in(start.file("rpi_quillon_view.sav"), std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(saved.size(), 64u);
  // Orientation (entry 1): 1 after the first run's save, 2 after the second.
  EXPECT_EQ(saved.substr(20, 4), std::string("\x02\x00\x00\x00", 4));
  EXPECT_FALSE(std::filesystem::exists(usbfs.file("rpi_quillon_view.sav")));
}

TEST(Lifecycle, ThreadsStillInTheirExitAreWaitedFor) {
  // A body that has returned is not a finished thread: the graphics
  // libraries free their per-thread state after it. The next run, and the
  // process exit, must wait for that (the exit's library teardown running
  // beside it corrupted the heap).
  ChildProcess child(
      {probe(), "--scale", "50000000", "--quit-after", "200", "--restart-once", "--slow-exit", "200", "--"});
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << child.output();
  EXPECT_EQ(*status, 1) << child.output();
  EXPECT_EQ(child.output().find("still exiting"), std::string::npos) << child.output();
  EXPECT_EQ(count(child.output(), "exit process."), 1u) << child.output();
}

TEST(Lifecycle, AnAudioThreadStuckInItsTeardownDelaysTheStopOnlyByItsBound) {
  // The renderer's release never returns. The orderly stop gives the audio
  // thread its 30 tries and goes on; the restarted run leaves the thread's
  // renderer and pair alone and plays no sound; the exit comes all the same.
  qvtest::SpawnOptions options;
  options.env = {"QUILLON_AUDIO_HDMI=null", "QUILLON_DISPLAY=offscreen:320x240", "LP_NUM_THREADS=0"};
  ChildProcess child({probe(), "--scale", "50000000", "--quit-after", "300", "--restart-once",
                      "--hold-audio-teardown", "--"},
                     options);
  const auto status = child.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << child.output();
  const std::string& out = child.output();
  EXPECT_EQ(*status, 1) << out;
  EXPECT_EQ(count(out, kBanner), 2u) << out;
  EXPECT_EQ(count(out, "audio thread did not end: going on without it."), 2u) << out;
  EXPECT_EQ(count(out, "audio thread of the last run still running: this run has no sound."), 1u) << out;
  EXPECT_LT(out.find("audio thread did not end"), out.find("Restart process...."));
  EXPECT_EQ(count(out, "exit process."), 1u) << out;
}

TEST(Lifecycle, StuckCaptureLoopIsReleasedByTheOrderlyStop) {
  // Step 22: a capture loop that has not ended after its 2 s is left to the
  // device close; the stuck hook ignores even that, so main's join would
  // hang. The interrupt shutdown still ends the process within its bounds.
  ChildProcess child({probe(), "--scale", "50000000", "--stuck", "capture", "--quit-after", "200", "--"});
  EXPECT_FALSE(child.wait_exit(1s).has_value());
  child.send_signal(SIGINT);
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << child.output();
  EXPECT_EQ(*status, 1);
}

}  // namespace
