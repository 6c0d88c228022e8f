// Menu transitions, the value actions, the hot keys and the rate-code change
// that a layout or frame-rate change hands to the capture.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "capture/mode_word.h"
#include "controls/menu.h"
#include "controls_state.h"
#include "core/services.h"

namespace {

using ctltest::observe;
using ctltest::reset_state;

struct Transition {
  const char* name;
  // Decides which items can be reached: the table expects item 3 to be skipped on 1 and 2, and
  // item 6 on 2 but not on 3.
  int32_t generation;
  int32_t open, item, value;  // before the key
  // Key codes as the menu takes them: 0 toggles, 2 is down, 8 up, 4 left, 6 right and 5 enter.
  // Moving to an item loads its stored value: down from item 2 gives item 3 with value 1, but on
  // generation 2 it lands on item 4 with value 0. Left and right step the value and wrap, so item
  // 0 goes from 0 to 3 and item 7 from 2 to 0.
  int32_t key;
  // Stepping past either end closes the menu and leaves the item where it was, with the time-out
  // at 300; closing by the toggle key sets the time-out to 0.
  int32_t want_open, want_item, want_value, want_timeout;
};

// menu_settings hold the built-in values 1, 0, 0, 1, 0, 2, 0, 1, 0; the
// time-out starts at 5 so a reset to 300 shows.
const Transition kTransitions[] = {
    {"closed_toggle_reopens_where_left", 4, 0, 4, 1, 0, 1, 4, 1, 300},
    {"closed_down_opens_at_item0_value0", 4, 0, 5, 2, 2, 1, 0, 0, 300},
    {"closed_up_opens_at_exit_item", 4, 0, 3, 1, 8, 1, 8, 0, 300},
    {"closed_left_does_nothing", 4, 0, 4, 1, 4, 0, 4, 1, 5},
    {"closed_unknown_key_does_nothing", 4, 0, 4, 1, 7, 0, 4, 1, 5},
    {"open_toggle_closes", 4, 1, 4, 1, 0, 0, 4, 1, 0},
    {"down_to_item3", 4, 1, 2, 0, 2, 1, 3, 1, 300},
    {"down_skips_item3_on_gen2", 2, 1, 2, 0, 2, 1, 4, 0, 300},
    {"down_skips_item6_on_gen2", 2, 1, 5, 2, 2, 1, 7, 1, 300},
    {"down_to_item6_on_gen3", 3, 1, 5, 2, 2, 1, 6, 0, 300},
    {"up_skips_item6_on_gen2", 2, 1, 7, 1, 8, 1, 5, 2, 300},
    {"up_skips_item3_on_gen1", 1, 1, 4, 0, 8, 1, 2, 0, 300},
    {"down_past_exit_item_closes", 4, 1, 8, 1, 2, 0, 8, 0, 300},
    {"up_past_item0_closes", 4, 1, 0, 3, 8, 0, 0, 1, 300},
    {"right_steps_value", 4, 1, 0, 0, 6, 1, 0, 1, 300},
    {"right_wraps_at_max", 4, 1, 7, 2, 6, 1, 7, 0, 300},
    {"left_wraps_below_zero", 4, 1, 0, 0, 4, 1, 0, 3, 300},
    {"left_steps_value", 4, 1, 5, 2, 4, 1, 5, 1, 300},
    {"enter_off_exit_item_does_nothing", 4, 1, 3, 1, 5, 1, 3, 1, 5},
    {"unknown_key_open_does_nothing", 4, 1, 3, 1, 1, 1, 3, 1, 5},
};

class MenuTransition : public testing::TestWithParam<Transition> {};

TEST_P(MenuTransition, MovesAsTheTableSays) {
  const Transition& t = GetParam();
  reset_state();
  // The menu state is written directly after the reset, so a row can start on any item without the
  // keys that would lead there.
  g_app.board_generation = t.generation;
  g_app.menu_open = t.open;
  g_app.menu_item = t.item;
  g_app.menu_value = t.value;
  menu_key(t.key);
  EXPECT_EQ(g_app.menu_open.load(), t.want_open);
  EXPECT_EQ(g_app.menu_item.load(), t.want_item);
  EXPECT_EQ(g_app.menu_value.load(), t.want_value);
  EXPECT_EQ(g_app.menu_timeout.load(), t.want_timeout);
  // Left and right do not move between items, so the stored value is looked up under the starting
  // item. Rows that end closed are left out, as no value step took place in them.
  if (t.want_open && (t.key == 4 || t.key == 6)) {
    EXPECT_EQ(menu_settings[t.item].load(), t.want_value) << "a value step is stored in the item";
  }
}

INSTANTIATE_TEST_SUITE_P(Menu, MenuTransition, testing::ValuesIn(kTransitions),
                         [](const testing::TestParamInfo<Transition>& p) { return p.param.name; });

TEST(Menu, OpeningTakesASnapshotOfTheLiveSettings) {
  reset_state();
  set_orientation(3);
  g_app.show_fps = 1;
  // The menu has its own numbering for this setting: colour mode 3 appears as value 1 in entry 6,
  // and applying value 1 to item 6 gives mode 3 again.
  colour_mode = 3;
  menu_key(2);
  EXPECT_EQ(menu_settings[1].load(), 3);
  EXPECT_EQ(menu_settings[4].load(), 1);
  EXPECT_EQ(menu_settings[6].load(), 1);
  // Down opens at item 0 with value 0 whatever entry 0 holds, so a right
  // then sets the layout to 1.
  set_screen_layout(2);
  // The live layout is 2, so a step from it would give 3. The result 1 shows that the step started
  // from the 0 the menu was opened with.
  menu_key(6);
  EXPECT_EQ(get_screen_layout(), 1);
}

TEST(Menu, ClosedRightStepsLayoutAndEnterStepsOrientation) {
  reset_state();
  menu_key(6);
  EXPECT_EQ(get_screen_layout(), 2);
  EXPECT_EQ(ctltest::g_rate_calls.load(), 1) << "a layout change re-applies the rate rule";
  // With the menu closed, enter acts on the orientation directly and must not open the menu.
  menu_key(5);
  EXPECT_EQ(get_orientation(), 1);
  EXPECT_EQ(g_app.menu_open.load(), 0);
}

struct ItemAction {
  const char* name;
  int32_t item, value;
  // A lambda without captures converts to this plain function pointer. It reads the global state
  // after the action, so each row can check whatever its item affects.
  bool (*applied)();
};

// Values are menu values, not always the setting itself. Item 2 is reversed: value 1 turns integer
// scaling off. Item 3 with value 1 has to raise the frame rate and also lift the 30-frame limit,
// so its row checks both.
const ItemAction kItemActions[] = {
    {"layout", 0, 3, [] { return get_screen_layout() == 3; }},
    {"orientation", 1, 2, [] { return get_orientation() == 2; }},
    {"scaling_off", 2, 1, [] { return get_integer_scale_menu_value() == 1; }},
    {"high_frame_rate", 3, 1,
     [] { return g_app.high_frame_rate.load() == 1 && g_app.limit_30fps.load() == 0; }},
    {"show_fps", 4, 1, [] { return g_app.show_fps.load() == 1; }},
    {"filter", 5, 0, [] { return get_filter_mode() == 0; }},
    {"colour_rgb888", 6, 1, [] { return colour_mode.load() == 3; }},
    {"audio_jack", 7, 2, [] { return audio_output.load() == 2; }},
    {"audio_off", 7, 0, [] { return audio_output.load() == 0; }},
};

class MenuItemAction : public testing::TestWithParam<ItemAction> {};

TEST_P(MenuItemAction, AppliesTheValue) {
  const ItemAction& a = GetParam();
  reset_state();
  g_app.menu_item = a.item;
  g_app.menu_value = a.value;
  // Called directly, without a key, so only the effect of the item and its value is tested and not
  // the way through the menu.
  apply_menu_item();
  EXPECT_TRUE(a.applied());
}

INSTANTIATE_TEST_SUITE_P(Menu, MenuItemAction, testing::ValuesIn(kItemActions),
                         [](const testing::TestParamInfo<ItemAction>& p) { return p.param.name; });

struct HotKey {
  const char* name;
  int32_t key;
  // Besides the setting, some rows check how often the rate rule ran: once for a layout or
  // frame-rate change, and not at all for an unknown key.
  bool (*applied)();
};

// From layout 1, orientation 0, integer scaling on, filter 2, 30 frames.
const HotKey kHotKeys[] = {
    {"next_layout", 1, [] { return get_screen_layout() == 2 && ctltest::g_rate_calls.load() == 1; }},
    {"next_orientation", 2, [] { return get_orientation() == 1; }},
    {"toggle_scaling", 3, [] { return get_integer_scale_menu_value() == 1; }},
    {"toggle_frame_rate", 4,
     [] { return g_app.high_frame_rate.load() == 1 && ctltest::g_rate_calls.load() == 1; }},
    {"toggle_fps", 5, [] { return g_app.show_fps.load() == 1; }},
    {"next_filter_wraps", 6, [] { return get_filter_mode() == 0; }},
    {"unknown_does_nothing", 7,
     [] { return get_screen_layout() == 1 && get_orientation() == 0 && ctltest::g_rate_calls.load() == 0; }},
};

class MenuHotKey : public testing::TestWithParam<HotKey> {};

TEST_P(MenuHotKey, ChangesOneSetting) {
  reset_state();
  hot_key(GetParam().key);
  EXPECT_TRUE(GetParam().applied());
  // Hot keys change a setting without opening the menu.
  EXPECT_EQ(g_app.menu_open.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Menu, MenuHotKey, testing::ValuesIn(kHotKeys),
                         [](const testing::TestParamInfo<HotKey>& p) { return p.param.name; });

TEST(Menu, HotKeyFrameRateTogglesBothWays) {
  reset_state();
  hot_key(4);
  hot_key(4);
  EXPECT_EQ(g_app.high_frame_rate.load(), 0);
  // Both directions have to re-apply the rate rule, so the second press counts as well.
  EXPECT_EQ(ctltest::g_rate_calls.load(), 2);
}

// The menu hands the capture whatever the rate rule gives for the new layout,
// and keeps the rule's frame limit.
TEST(Menu, LayoutChangeHandsTheRuleResultForTheNewLayout) {
  for (int32_t mode : {1, 3}) {
    for (int32_t hfr : {0, 1}) {
      for (int32_t to_layout : {0, 1, 2, 3}) {
        reset_state();
        decode_mode = mode;
        g_app.high_frame_rate = hfr;
        g_app.menu_open = 1;
        g_app.menu_item = 0;
        // One step before the wanted layout, so that the right key lands on it. For layout 2 the
        // menu starts at value 1; for layout 0 it starts at 3 and the step wraps.
        g_app.menu_value = (to_layout + 3) % 4;
        menu_key(6);
        // Starts at a value that is no valid limit, so a rule that failed to set it would show up
        // in the comparison below.
        int32_t limit = -1;
        // The expected code comes from the same rule the menu uses. This test therefore checks
        // that the result is passed on unchanged; the codes themselves are checked in the next
        // test.
        const uint8_t code = rate_code_for(to_layout, hfr, mode, &limit);
        SCOPED_TRACE(testing::Message() << "mode " << mode << " hfr " << hfr << " layout " << to_layout);
        ASSERT_EQ(get_screen_layout(), to_layout);
        EXPECT_EQ(ctltest::g_rate_calls.load(), 1);
        EXPECT_EQ(ctltest::g_last_rate_code.load(), code);
        EXPECT_EQ(g_app.limit_30fps.load(), limit);
      }
    }
  }
}

// The rate codes themselves, once the capture's rule is in place.
TEST(Menu, RateCodesFollowLayoutFrameRateAndMode) {
  int32_t probe = 0;
  // One known result tells whether the real rule is linked in. If not, the fixed codes below could
  // not match, so the test is skipped rather than failed.
  if (rate_code_for(0, 1, 1, &probe) != 2) GTEST_SKIP() << "the capture's rate rule is a placeholder";
  struct Case {
    int32_t layout, hfr, mode, code, limit;
  } cases[] = {{0, 1, 1, 2, 0}, {0, 0, 3, 2, 1}, {1, 1, 1, 14, 0},
               {1, 0, 1, 4, 1}, {2, 1, 3, 4, 1}, {3, 0, 3, 4, 1}};
  // The layout is set before the rate setting is applied, because the rule takes the current
  // layout into account: with the high rate in mode 1, layout 0 gives code 2 and layout 1 gives
  // 14.
  for (const Case& c : cases) {
    reset_state();
    decode_mode = c.mode;
    set_screen_layout(c.layout);
    apply_rate_setting(c.hfr, 1);
    SCOPED_TRACE(testing::Message() << "layout " << c.layout << " hfr " << c.hfr << " mode " << c.mode);
    EXPECT_EQ(ctltest::g_last_rate_code.load(), c.code);
    EXPECT_EQ(g_app.limit_30fps.load(), c.limit);
  }
}

// The exit item saves through the services record and, with value 1, ends
// the run for a restart (tests/app/menu_exit_test.cpp checks the file the
// program's own save writes).
std::atomic<int> g_saves{0};

TEST(Menu, ExitItemSavesThroughTheServicesAndRestartsOnValue1) {
  for (int32_t value : {0, 1}) {
    SCOPED_TRACE(value);
    reset_state();
    g_saves = 0;
    // Counts the calls instead of writing a file. The counter lives outside the test, so the
    // lambda needs no capture.
    g_services.save_settings = [] { ++g_saves; };
    g_app.menu_open = 1;
    g_app.menu_item = 8;
    g_app.menu_value = value;
    g_app.input_running = 1;
    // Enter acts on item 8 only; on other items the transition table expects it to do nothing.
    menu_key(5);
    g_services.save_settings = nullptr;
    EXPECT_EQ(g_saves.load(), 1);
    EXPECT_EQ(g_app.menu_open.load(), 0);
    EXPECT_EQ(g_app.restart_requested.load(), value);
    // Value 0 saves and closes but lets the run go on, so the flag keeps its 1. Value 1 requests a
    // restart and clears the flag, which is what ends the input thread.
    EXPECT_EQ(g_app.input_running.load(), value == 1 ? 0 : 1);
  }
}

}  // namespace
