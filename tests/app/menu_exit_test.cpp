// The menu's exit item with the program's own services in place: the
// settings file it saves and the restart it asks for.
#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "app/services.h"
#include "app/settings_file.h"
#include "controls/menu.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "display/layout.h"
#include "tests/controls/controls_state.h"
#include "tests/support/temp_dir.h"

namespace {

class MenuExit : public testing::Test {
 protected:
  void SetUp() override {
    ctltest::reset_state();                // the rate change records: there is no board
    g_services.halt = [](const char*) {};  // nothing here may halt the machine
    app_install_services();
    cpu_serial = 0x00C0FFEE;
    snprintf(start_dir, kStartDirSize, "%s", dir_.path().c_str());
    settings_load(false);
    g_app.menu_open = 1;
    g_app.menu_item = 8;
    g_app.input_running = 1;
  }
  void TearDown() override { start_dir[0] = '\0'; }
  bool saved() const {
    struct stat st;
    return stat(dir_.file(kSettingsFileName).c_str(), &st) == 0;
  }
  qvtest::TempDir dir_;
};

TEST_F(MenuExit, EnterWithValue0SavesAChangeAndCloses) {
  set_orientation(2);
  g_app.menu_value = 0;
  menu_key(5);
  EXPECT_EQ(g_app.menu_open.load(), 0);
  EXPECT_TRUE(saved());
  EXPECT_EQ(g_app.restart_requested.load(), 0);
  EXPECT_EQ(g_app.input_running.load(), 1) << "the program keeps running";
}

TEST_F(MenuExit, EnterWithValue1SavesAndRequestsARestart) {
  set_filter_mode(1);
  g_app.menu_value = 1;
  menu_key(5);
  EXPECT_EQ(g_app.menu_open.load(), 0);
  EXPECT_TRUE(saved());
  EXPECT_EQ(g_app.restart_requested.load(), 1);
  EXPECT_EQ(g_app.input_running.load(), 0);
}

TEST_F(MenuExit, EnterWithoutChangeWritesNothing) {
  g_app.menu_value = 0;
  menu_key(5);
  EXPECT_FALSE(saved());
}

}  // namespace
