// The KMS display back end's choices, on a fake display device behind the
// DRM seam: which card, connector, mode and CRTC it takes, what it says when
// it cannot, how buffers reach the screen (mode set, page flips, waiting at
// most one refresh) and go back to GBM, and that the console comes back at
// every end.
#include <gbm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/kms_display.h"
#include "tests/support/fake_drm.h"

namespace {

using fakedrm::Card;
using fakedrm::Connector;
using fakedrm::Crtc;
using fakedrm::Encoder;
using fakedrm::FakeDrm;
using fakedrm::mode;

// Drives the kms_* calls against simulated display cards and compares what they print, return and
// leave in the fake's log of device calls. A test fills the fake's card list, opens the display,
// creates a surface, presents frames, then ends the surface and closes. The back end keeps its
// state between calls and takes no handle, so each open has to be closed before the next one,
// while the fake still exists. Expected log lines carry the fake's object numbers, which follow
// from the order of calls, so an extra present or open shifts them.
KmsRequest request(const char* connector = "", uint32_t width = 0, uint32_t height = 0) {
  KmsRequest r{};
  std::snprintf(r.connector, sizeof r.connector, "%s", connector);
  r.width = width;
  r.height = height;
  return r;
}

// Opens with the fake's cards; returns the result and what was printed.
KmsOpenResult open_capturing(const KmsRequest& r, std::string* printed) {
  // Capture starts just before the open and is collected straight after it, with no assertion
  // between, since an early exit would leave stderr redirected. The false argument asks for the
  // messages; true keeps the open quiet.
  testing::internal::CaptureStderr();
  KmsOpenResult result = kms_open(r, false);
  *printed = testing::internal::GetCapturedStderr();
  return result;
}

// Base for tests that may leave the display open. Tests that close it themselves get a second
// close in TearDown, so kms_close has to accept being called with nothing open.
class KmsTest : public testing::Test {
 protected:
  void TearDown() override {
    // Closing comes before the count, because records still held by an open display would
    // otherwise be reported as leaks. It also covers tests that an ASSERT ended early.
    kms_close();
    EXPECT_EQ(fake.records_outstanding(), 0) << "drmMode records not freed";
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the last close still
  // reaches the cards and the log.
  FakeDrm fake;
};

// A second card: DSI-1 (connected, 800x480) and HDMI-A-1 (connected,
// 1920x1080 preferred after 1280x720), with two CRTCs.
Card two_connector_card(int number) {
  Card c;
  c.number = number;
  // HDMI-A-1 lists its preferred mode second, which tells "preferred" apart from "first in the
  // list". It names encoder 72 as its current one, while DSI-1 has 0 there and can only be reached
  // through its list of possible encoders.
  c.connectors = {
      Connector{61, DRM_MODE_CONNECTOR_DSI, 1, true, {mode(800, 480, 60, true)}, 0, {71}},
      Connector{62,
                DRM_MODE_CONNECTOR_HDMIA,
                1,
                true,
                {mode(1280, 720, 60, false), mode(1920, 1080, 60, true), mode(1280, 720, 50, false)},
                72,
                {72}},
  };
  // The last value of an encoder is a bit mask over the card's CRTC list, by position and not by
  // id: 0x2 is bit 1, the second entry, CRTC 82, and 0x3 allows both. The middle value is the CRTC
  // it drives now, 0 for none.
  c.encoders = {Encoder{71, 0, 0x2}, Encoder{72, 82, 0x3}};
  c.crtcs = {Crtc{81, 0, false, {}}, Crtc{82, 5, true, mode(1920, 1080, 60, true)}};
  return c;
}

TEST_F(KmsTest, ChoosesCardConnectorModeAndCrtc) {
  struct Case {
    const char* what;
    std::vector<Card> cards;
    KmsRequest request;
    const char* device;
    const char* connector;
    uint32_t width, height;
  };
  Card render_only;
  render_only.number = 0;
  render_only.mode_setting = false;
  Card unplugged = fakedrm::console_card({mode(1024, 768, 60, true)});
  unplugged.connectors[0].connected = false;
  Card no_preferred = fakedrm::console_card({mode(1600, 900, 60, false), mode(1024, 768, 60, false)});
  // With an empty connector name the first connected one is taken, and with a size of 0 by 0 its
  // preferred mode. The cases change one of these at a time, or put an unusable card in front of a
  // usable one to show that the search goes on.
  const Case cases[] = {
      {"the first card with a connected display",
       {two_connector_card(1)},
       request(),
       "/dev/dri/card1",
       "DSI-1",
       800,
       480},
      {"past a render-only card",
       {render_only, two_connector_card(1)},
       request(),
       "/dev/dri/card1",
       "DSI-1",
       800,
       480},
      {"past a card with nothing connected",
       {unplugged, two_connector_card(2)},
       request(),
       "/dev/dri/card2",
       "DSI-1",
       800,
       480},
      {"the connector by name, its preferred mode",
       {two_connector_card(0)},
       request("HDMI-A-1"),
       "/dev/dri/card0",
       "HDMI-A-1",
       1920,
       1080},
      {"a mode by size",
       {two_connector_card(0)},
       request("HDMI-A-1", 1280, 720),
       "/dev/dri/card0",
       "HDMI-A-1",
       1280,
       720},
      {"the first mode when none is preferred",
       {no_preferred},
       request(),
       "/dev/dri/card0",
       "HDMI-A-1",
       1600,
       900},
      {"a size without a connector name",
       {no_preferred},
       request("", 1024, 768),
       "/dev/dri/card0",
       "HDMI-A-1",
       1024,
       768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.cards = c.cards;
    std::string printed;
    ASSERT_EQ(open_capturing(c.request, &printed), KmsOpenResult::ok) << printed;
    // A successful open is silent, also when it had to pass over other cards on the way.
    EXPECT_EQ(printed, "");
    EXPECT_STREQ(kms_device_path(), c.device);
    EXPECT_STREQ(kms_connector_name(), c.connector);
    uint32_t w = 0, h = 0;
    kms_mode_size(&w, &h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    // Has to come before the next case replaces the card list, as the open display belongs to the
    // old one.
    kms_close();
  }
}

TEST_F(KmsTest, TheModeSetGoesToTheConnectorsCrtc) {
  // DSI-1 has no current encoder: its encoder can drive the card's second
  // CRTC only. HDMI-A-1's encoder drives CRTC 82 now.
  fake.cards = {two_connector_card(0)};
  for (const char* connector : {"DSI-1", "HDMI-A-1"}) {
    SCOPED_TRACE(connector);
    std::string printed;
    ASSERT_EQ(open_capturing(request(connector), &printed), KmsOpenResult::ok) << printed;
    // Presenting needs a surface, so it is created first; clearing the log afterwards leaves just
    // the calls of the present.
    ASSERT_NE(kms_create_surface(GBM_FORMAT_XRGB8888), nullptr);
    fake.clear_log();
    kms_present();
    // Both connectors end on CRTC 82, by different routes: DSI-1 through the mask 0x2, HDMI-A-1
    // through its current encoder. The framebuffer is 101 in the first round and 102 in the second
    // because the fake goes on counting across the close.
    const std::string want = std::string(connector) == "DSI-1" ? "set_crtc 82 fb 101 conn 61 800x480"
                                                               : "set_crtc 82 fb 102 conn 62 1920x1080";
    EXPECT_TRUE(fake.logged(want)) << testing::PrintToString(fake.log);
    kms_surface_ending();
    kms_surface_destroyed();
    kms_close();
  }
}

TEST_F(KmsTest, SaysInOneLineWhyNoDisplayWasTaken) {
  struct Case {
    const char* what;
    std::vector<Card> cards;
    KmsRequest request;
    KmsOpenResult result;
    const char* line;
  };
  Card unplugged = fakedrm::console_card({mode(1024, 768, 60, true)});
  unplugged.connectors[0].connected = false;
  // Not being master is not enough to fail: the open may still acquire it. Only with
  // can_become_master false as well is the card reported as in use; the copy below differs in that
  // one flag and opens.
  Card held = fakedrm::console_card({mode(1024, 768, 60, true)});
  held.master = false;
  held.can_become_master = false;
  Card free_to_take = held;
  free_to_take.can_become_master = true;
  Card refused = fakedrm::console_card({mode(1024, 768, 60, true)});
  refused.open_errno = EACCES;
  // Both ways to a CRTC are cut: no current encoder on the connector and no encoders on the card
  // to search. The connector still counts as connected, so the failure comes at the choice of
  // CRTC.
  Card orphan = fakedrm::console_card({mode(1024, 768, 60, true)});
  orphan.encoders = {};
  orphan.connectors[0].encoder_id = 0;
  // The results separate finding nothing to use (no_device, no_connected) from finding something
  // that could not be taken (failed). The text is compared whole, including the newline, so
  // rewording a message means changing it here too.
  const Case cases[] = {
      {"no device file",
       {},
       request(),
       KmsOpenResult::no_device,
       "kms: no display device (/dev/dri/card*)\n"},
      {"nothing connected",
       {unplugged},
       request(),
       KmsOpenResult::no_connected,
       "kms: no connected display on /dev/dri/card*\n"},
      {"another program holds it",
       {held},
       request(),
       KmsOpenResult::failed,
       "kms: /dev/dri/card0 is in use by another program (a desktop?); stop it, or draw in its window with "
       "QUILLON_DISPLAY=x11\n"},
      {"a connector that is not connected",
       {two_connector_card(0)},
       request("HDMI-A-2"),
       KmsOpenResult::failed,
       "kms: no connected connector HDMI-A-2 (connected: DSI-1, HDMI-A-1)\n"},
      {"a mode it does not have",
       {two_connector_card(0)},
       request("HDMI-A-1", 800, 600),
       KmsOpenResult::failed,
       "kms: HDMI-A-1 has no 800x600 mode (its preferred mode is 1920x1080)\n"},
      {"a device file it may not open",
       {refused},
       request(),
       KmsOpenResult::failed,
       "kms: cannot open /dev/dri/card0: Permission denied\n"},
      {"no CRTC for the connector",
       {orphan},
       request(),
       KmsOpenResult::failed,
       "kms: no display controller (CRTC) can drive HDMI-A-1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.cards = c.cards;
    fake.clear_log();
    std::string printed;
    EXPECT_EQ(open_capturing(c.request, &printed), c.result);
    EXPECT_EQ(printed, c.line);
    EXPECT_FALSE(kms_is_open());
    // Every device file opened on the way was closed again.
    size_t opened = 0, closed = 0;
    // rfind with position 0 can match only at the start of the line, so this counts lines by
    // prefix. Equal counts show that failed opens leak no descriptor; with no card at all both are
    // 0.
    for (const std::string& line : fake.log) {
      opened += line.rfind("open ", 0) == 0;
      closed += line.rfind("close ", 0) == 0;
    }
    EXPECT_EQ(opened, closed) << testing::PrintToString(fake.log);
  }
  // Quiet: the caller says it its own way.
  fake.cards = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(kms_open(request(), true), KmsOpenResult::no_device);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A display no other program holds is taken.
  fake.cards = {free_to_take};
  std::string printed;
  EXPECT_EQ(open_capturing(request(), &printed), KmsOpenResult::ok) << printed;
}

// Starts each test with an open 1920x1080 display at 60 Hz and a surface, but nothing presented
// yet. The console it must give back is framebuffer 7 at 1024x768 on CRTC 31, a different size
// from the mode taken, so a restore that kept the viewer's mode would show up.
class KmsPresentTest : public KmsTest {
 protected:
  void SetUp() override {
    fake.cards = {fakedrm::console_card({mode(1920, 1080, 60, true), mode(1024, 768, 30, false)})};
    std::string printed;
    ASSERT_EQ(open_capturing(request(), &printed), KmsOpenResult::ok) << printed;
    ASSERT_NE(kms_create_surface(GBM_FORMAT_ARGB8888), nullptr);
    fake.clear_log();
  }
  // Returns the calls of a single present as a copy, so the caller can keep it while later
  // presents clear the log again.
  std::vector<std::string> present_logged() {
    fake.clear_log();
    kms_present();
    return fake.log;
  }
};

using Log = std::vector<std::string>;

TEST_F(KmsPresentTest, FirstSwapSetsTheCrtcLaterOnesFlipAfterThePreviousFlipsEvent) {
  // The first present has to set the mode, since the CRTC still shows the console. Buffer 1
  // becomes framebuffer 101, and the numbers run in step from there.
  EXPECT_EQ(present_logged(),
            (Log{"add_fb 1920x1080 24/32 bo 1 -> 101", "set_crtc 31 fb 101 conn 41 1920x1080"}));
  // No flip queued yet: straight to the flip.
  EXPECT_EQ(present_logged(), (Log{"add_fb 1920x1080 24/32 bo 2 -> 102", "page_flip 31 fb 102"}));
  // The previous flip's event first (at most one refresh of 60 Hz); the
  // buffer it took off the screen goes back to GBM.
  EXPECT_EQ(present_logged(), (Log{"add_fb 1920x1080 24/32 bo 3 -> 103", "poll 17", "flip done",
                                   "release bo 1", "page_flip 31 fb 103"}));
  // The wait of 17 is one refresh in whole milliseconds, rounded up: 1000 / 60 is 16.7. Rounding
  // down to 16 could give up just before the flip's event arrives.
  EXPECT_EQ(present_logged(), (Log{"add_fb 1920x1080 24/32 bo 4 -> 104", "poll 17", "flip done",
                                   "release bo 2", "page_flip 31 fb 104"}));
  // Buffers come round again with the framebuffers made for them.
  EXPECT_EQ(present_logged(), (Log{"poll 17", "flip done", "release bo 3", "page_flip 31 fb 101"}));
  // On the screen and queued: two buffers; GBM keeps the others to draw in.
  EXPECT_EQ(fake.buffers_locked(), 2);
}

TEST_F(KmsPresentTest, ASwapWaitsAtMostOneRefreshThenSkipsItsBuffer) {
  kms_present();
  kms_present();
  // At this point buffer 1 is on the screen and buffer 2 is queued. With no event coming, neither
  // can be released, so it is the newly drawn buffer that has to go back, or the surface would run
  // out of buffers.
  fake.flips = fakedrm::FlipEvents::never;
  for (int i = 0; i < 3; ++i) {
    Log log = present_logged();
    // One wait of one refresh, then the new buffer goes straight back
    // unseen; no flip is queued over the one still pending.
    ASSERT_GE(log.size(), 2u);
    // The last two entries are checked rather than the whole log, because a buffer seen for the
    // first time also logs an add_fb before the wait.
    EXPECT_EQ(log[log.size() - 2], "poll 17");
    EXPECT_EQ(log.back().rfind("release bo ", 0), 0u) << log.back();
    for (const std::string& line : log) EXPECT_EQ(line.rfind("page_flip", 0), std::string::npos);
  }
  EXPECT_EQ(fake.buffers_locked(), 2);
  // The event comes after all: flips go on.
  fake.flips = fakedrm::FlipEvents::at_next_poll;
  // The pending flip completes in this present's wait, which frees the way for its own flip in the
  // same call.
  Log log = present_logged();
  EXPECT_TRUE(std::find(log.begin(), log.end(), "flip done") != log.end());
  EXPECT_EQ(log.back().rfind("page_flip 31 fb ", 0), 0u) << testing::PrintToString(log);
}

TEST(KmsRefresh, TheWaitFollowsTheModesRefresh) {
  FakeDrm fake;
  fake.cards = {fakedrm::console_card({mode(1024, 768, 30, true)})};
  ASSERT_EQ(kms_open(request(), false), KmsOpenResult::ok);
  ASSERT_NE(kms_create_surface(GBM_FORMAT_XRGB8888), nullptr);
  // It takes three presents to see a wait: the first sets the mode, the second queues a flip, and
  // the third finds that flip pending. At 30 Hz a refresh is 33.3 ms, rounded up to 34.
  kms_present();
  kms_present();
  fake.clear_log();
  kms_present();
  EXPECT_TRUE(fake.logged("poll 34")) << testing::PrintToString(fake.log);
  kms_close();
}

TEST_F(KmsPresentTest, TheSurfacesEndGivesTheConsoleBackAndReturnsEveryBuffer) {
  kms_present();
  kms_present();
  kms_present();
  fake.clear_log();
  // Buffer 3 is queued and buffer 2 on the screen when this starts. Once the flip is done buffer 2
  // can go, but buffer 3 is being scanned out until the console's mode is set, so it is released
  // last.
  kms_surface_ending();
  // The queued flip's event, then the console's framebuffer and mode, then
  // the framebuffers and the buffers.
  EXPECT_EQ(fake.log, (Log{"poll 17", "flip done", "release bo 2", "set_crtc 31 fb 7 conn 41 1024x768",
                           "rm_fb 101", "rm_fb 102", "rm_fb 103", "release bo 3"}));
  EXPECT_EQ(fake.buffers_locked(), 0);
  EXPECT_EQ(fake.cards[0].crtcs[0].fb, 7u);
  fake.clear_log();
  kms_surface_destroyed();
  kms_close();
  // The order runs from the dependent object to what it rests on: the GBM surface, its device,
  // then the file descriptor both use.
  EXPECT_EQ(fake.log, (Log{"surface destroyed", "device destroyed", "close 10"}));
}

TEST_F(KmsPresentTest, TheProcessEndGivesTheConsoleBackOnceAndNothingIsShownAfter) {
  kms_present();
  kms_present();
  fake.clear_log();
  // Unlike the surface's end, this neither waits for the queued flip nor releases buffers; it only
  // sets the console's mode. The buffers stay for the surface's own teardown.
  kms_restore_console();
  EXPECT_EQ(fake.log, (Log{"set_crtc 31 fb 7 conn 41 1024x768"}));
  // A render thread still drawing shows nothing more.
  fake.clear_log();
  EXPECT_EQ(kms_present(), 0);
  for (const std::string& line : fake.log) {
    EXPECT_EQ(line.rfind("page_flip", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("set_crtc", 0), std::string::npos) << line;
  }
  // Its teardown afterwards restores nothing twice.
  fake.clear_log();
  // Calls the restore again and then the surface's end, which would otherwise restore too, so both
  // have to notice that the console is already back.
  kms_restore_console();
  kms_surface_ending();
  int mode_sets = 0;
  for (const std::string& line : fake.log) mode_sets += line.rfind("set_crtc", 0) == 0;
  EXPECT_EQ(mode_sets, 0) << testing::PrintToString(fake.log);
  kms_surface_destroyed();
}

TEST_F(KmsPresentTest, ADisplayNeverShownIsLeftAlone) {
  // The log was cleared in SetUp and no present follows, so a set_crtc here could only come from
  // the teardown. Restoring is tied to having set a mode, not to having opened the display.
  kms_restore_console();
  kms_surface_ending();
  kms_surface_destroyed();
  for (const std::string& line : fake.log) EXPECT_EQ(line.rfind("set_crtc", 0), std::string::npos) << line;
}

TEST_F(KmsPresentTest, ACloseWithoutTheSurfacesEndStillGivesTheConsoleBack) {
  kms_present();
  fake.clear_log();
  // The close does the skipped surface steps itself. The checks look for single lines in any
  // order, so they do not fix the sequence.
  kms_close();
  EXPECT_TRUE(fake.logged("set_crtc 31 fb 7 conn 41 1024x768")) << testing::PrintToString(fake.log);
  EXPECT_TRUE(fake.logged("surface destroyed"));
  EXPECT_TRUE(fake.logged("close 10"));
}

TEST(KmsConsole, ACrtcThatWasOffIsTurnedOffAgain) {
  FakeDrm fake;
  fake.cards = {fakedrm::console_card({mode(1024, 768, 60, true)})};
  // Keeps id 31 but has no framebuffer and no valid mode, so there is no picture to restore.
  // Giving the display back then means switching the CRTC off.
  fake.cards[0].crtcs[0] = Crtc{31, 0, false, {}};
  ASSERT_EQ(kms_open(request(), false), KmsOpenResult::ok);
  ASSERT_NE(kms_create_surface(GBM_FORMAT_XRGB8888), nullptr);
  kms_present();
  fake.clear_log();
  kms_surface_ending();
  EXPECT_TRUE(fake.logged("set_crtc 31 off")) << testing::PrintToString(fake.log);
  kms_surface_destroyed();
  kms_close();
}

TEST(KmsConsole, ARestartTakesTheDisplayAgainAndGivesItBackAgain) {
  FakeDrm fake;
  fake.cards = {fakedrm::console_card({mode(1280, 720, 60, true)})};
  // The second round fails if the back end carries over anything from the first, such as a mode
  // counted as already set or a console counted as already restored.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(kms_open(request(), false), KmsOpenResult::ok);
    ASSERT_NE(kms_create_surface(GBM_FORMAT_XRGB8888), nullptr);
    fake.clear_log();
    kms_present();
    // The first present after a reopen has to set the mode again; a page flip as the last entry
    // would mean state left from the run before.
    EXPECT_EQ(fake.log.back().rfind("set_crtc 31 fb ", 0), 0u) << fake.log.back();
    EXPECT_NE(fake.cards[0].crtcs[0].fb, 7u);
    kms_present();
    kms_surface_ending();
    kms_surface_destroyed();
    kms_close();
    EXPECT_EQ(fake.cards[0].crtcs[0].fb, 7u);
  }
}

TEST(KmsConnectorNames, FollowTheKernelsNames) {
  char name[32];
  kms_connector_type_name(DRM_MODE_CONNECTOR_HDMIA, 1, name, sizeof name);
  EXPECT_STREQ(name, "HDMI-A-1");
  kms_connector_type_name(DRM_MODE_CONNECTOR_DSI, 2, name, sizeof name);
  EXPECT_STREQ(name, "DSI-2");
  kms_connector_type_name(DRM_MODE_CONNECTOR_Composite, 1, name, sizeof name);
  EXPECT_STREQ(name, "Composite-1");
  kms_connector_type_name(DRM_MODE_CONNECTOR_VIRTUAL, 1, name, sizeof name);
  EXPECT_STREQ(name, "Virtual-1");
  // A type number without a known name still gives a usable name with the connector's number kept,
  // instead of an empty string or a failure.
  kms_connector_type_name(200, 3, name, sizeof name);
  EXPECT_STREQ(name, "Unknown-3");
}

}  // namespace
