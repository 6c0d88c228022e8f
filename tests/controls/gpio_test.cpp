// GPIO buttons on a file-backed register block: the pin set-up, the button
// decoding, the GPIO thread's press and hold handling, and the choice of
// which block may be mapped at all.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "button_script.h"
#include "controls/gpio.h"
#include "controls_state.h"
#include "core/services.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace ctltest;

// A 4 KiB file standing in for the register block, mapped a second time by
// the test to see what the code under test wrote.
class RegisterFile {
 public:
  // Maps the file shared, so a store made through the mapping of the code under test shows up in
  // regs_ and the other way round. If the open, the resize or the map fails, regs_ stays null, and
  // a test must check ok() before get or set, which do not check it themselves.
  RegisterFile() : path_(dir_.file("gpio")) {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ftruncate(fd_, kGpioBlockBytes) == 0) {
      void* m = mmap(nullptr, kGpioBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (m != MAP_FAILED) regs_ = static_cast<volatile uint32_t*>(m);
    }
  }
  ~RegisterFile() {
    // The set-up under test is given up before the file goes, also when a failed assertion ends a
    // test early, so no later test reads its buttons from this block.
    gpio_release();
    if (regs_) munmap(const_cast<uint32_t*>(regs_), kGpioBlockBytes);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return regs_ != nullptr; }
  const char* path() const { return path_.c_str(); }
  // Offsets count bytes, as the register constants do, while regs_ counts 32-bit words: byte
  // offset 12 is word 3.
  uint32_t get(int offset) const { return regs_[offset / 4]; }
  void set(int offset, uint32_t v) { regs_[offset / 4] = v; }
  // All lines high except the pins given (a pressed button pulls to ground).
  void press_pins(const std::vector<uint8_t>& pins) {
    // Starts from all ones on each call, so the pins of the last call are released again. Pins {9,
    // 19} give 0xFFF7FDFF. One word of levels is written, so pins must be below 32.
    uint32_t level = ~0u;
    for (uint8_t p : pins) level &= ~(1u << p);
    set(kGplev0, level);
  }

 private:
  // Must stay declared before path_, which the constructor builds from it; members are initialised
  // in the order of declaration.
  qvtest::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  volatile uint32_t* regs_ = nullptr;
};

// Passed through the set-up as the untyped context of its settle callback; the register file must
// outlive the set-up call.
struct PullSnapshot {
  RegisterFile* regs;
  std::vector<uint32_t> seen;  // GPPUD, CLK0, CLK1 at each settle wait
};

// Runs in place of the settle wait, while the set-up is halfway. The clock pulse is gone again
// when the set-up returns, so only a look from inside the wait can show it.
void snapshot_pull(void* context) {
  auto* s = static_cast<PullSnapshot*>(context);
  s->seen.push_back(s->regs->get(kGppud));
  s->seen.push_back(s->regs->get(kGppudclk0));
  s->seen.push_back(s->regs->get(kGppudclk1));
}

// Sets the default pins up on the register file; 1 on success.
int set_up_default_pins(RegisterFile& regs) {
  // For tests that need working buttons but do not look at the pull sequence: the snapshots are
  // dropped on return.
  g_button_pins = kDefaultPins;
  PullSnapshot snap{&regs, {}};
  return gpio_setup_at(regs.path(), 0, snapshot_pull, &snap);
}

// The register values expected after a set-up that starts with every function select bit at 1:
// fsel for GPFSEL0 to 4, clk0 for the pins clocked during the pulse.
struct PinSetCase {
  const char* name;
  ButtonPins pins;
  uint32_t fsel[5];
  uint32_t clk0;
};

// Each GPFSEL register holds ten pins of three bits, and 000 makes a pin an input. Pin 19 is field
// 9 of GPFSEL1, so bits 27 to 29 are cleared; pin 27 is field 7 of GPFSEL2, so bits 21 to 23. A
// register without a button pin must stay all ones.
const PinSetCase kPinSets[] = {
    // Pins 3 and 9 in GPFSEL0, 19 in GPFSEL1, 27 in GPFSEL2.
    {"default",
     kDefaultPins,
     {~(7u << 9 | 7u << 27), ~(7u << 27), ~(7u << 21), ~0u, ~0u},
     1u << 19 | 1u << 9 | 1u << 27 | 1u << 3},
    {"second",
     kSecondPins,
     {~(7u << 9 | 7u << 18 | 7u << 27), ~(7u << 27), ~0u, ~0u, ~0u},
     1u << 19 | 1u << 6 | 1u << 9 | 1u << 3},
};

class GpioSetup : public testing::TestWithParam<PinSetCase> {};

TEST_P(GpioSetup, MakesTheFourPinsInputsWithPullUps) {
  const PinSetCase& c = GetParam();
  RegisterFile regs;
  ASSERT_TRUE(regs.ok());
  // Starting from all ones makes each cleared field visible and catches a write that touches a
  // neighbouring pin.
  for (int i = 0; i < 5; ++i) regs.set(kGpfsel0 + 4 * i, ~0u);
  regs.set(kGppud, ~0u);
  // Recognisable values in both clock registers: finding them unchanged at the first wait proves
  // that the control is set before a clock is touched.
  regs.set(kGppudclk0, 0x12345678);
  regs.set(kGppudclk1, 0x9ABCDEF0);
  g_button_pins = c.pins;
  PullSnapshot snap{&regs, {}};
  ASSERT_EQ(gpio_setup_at(regs.path(), 0, snapshot_pull, &snap), 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(regs.get(kGpfsel0 + 4 * i), c.fsel[i]) << "GPFSEL" << i;
  // Control set to pull-up (other bits kept), then the clock pulse on
  // exactly the four pins, then both removed.
  const std::vector<uint32_t> want{~0u - 1, 0x12345678, 0x9ABCDEF0, ~0u - 1, c.clk0, 0};
  // Two waits of three registers each. ~0u - 1 ends in the bits 10, the pull-up code, with the
  // upper thirty bits as they were.
  EXPECT_EQ(snap.seen, want);
  // ~0u - 3 ends in 00: the pull control is off again and the other bits are still kept.
  EXPECT_EQ(regs.get(kGppud), ~0u - 3);
  EXPECT_EQ(regs.get(kGppudclk0), 0u);
  EXPECT_EQ(regs.get(kGppudclk1), 0u);
  // The pin set is a global, so it is put back for the tests that follow.
  g_button_pins = kDefaultPins;
}

INSTANTIATE_TEST_SUITE_P(Gpio, GpioSetup, testing::ValuesIn(kPinSets),
                         [](const testing::TestParamInfo<PinSetCase>& p) { return p.param.name; });

TEST(Gpio, FunctionSelectLeavesOtherPinsAlone) {
  RegisterFile regs;
  ASSERT_TRUE(regs.ok());
  // Here the fields start as 001 instead of 111, so a set-up that wrote whole registers would be
  // caught by the neighbours' values.
  for (int i = 0; i < 5; ++i) regs.set(kGpfsel0 + 4 * i, 0x09249249u);  // every pin an output
  ASSERT_EQ(set_up_default_pins(regs), 1);
  EXPECT_EQ(regs.get(kGpfsel0), 0x09249249u & ~(7u << 9 | 7u << 27));
  // Twelve bytes on is GPFSEL3, pins 30 to 39, which holds no button.
  EXPECT_EQ(regs.get(kGpfsel0 + 12), 0x09249249u);
}

struct ButtonCase {
  const char* name;
  std::vector<uint8_t> low;
  int want;
};

// With several buttons down the first in the order menu, select, enter, power wins, so {9, 27, 3}
// reads as select, 2. All four together are a case of their own, -1, and not menu.
const ButtonCase kButtonCases[] = {
    {"nothing", {}, 0},
    {"other_pins_low", {4, 5, 17}, 0},
    {"menu", {19}, 1},
    {"select", {9}, 2},
    {"enter", {27}, 3},
    {"power", {3}, 4},
    {"menu_before_select", {9, 19}, 1},
    {"select_before_power", {3, 9}, 2},
    {"enter_before_power", {27, 3}, 3},
    {"three_held", {9, 27, 3}, 2},
    {"all_four", {19, 9, 27, 3}, -1},
};

class GpioButtons : public testing::TestWithParam<ButtonCase> {};

TEST_P(GpioButtons, DecodesTheLevels) {
  RegisterFile regs;
  ASSERT_TRUE(regs.ok());
  ASSERT_EQ(set_up_default_pins(regs), 1);
  regs.press_pins(GetParam().low);
  EXPECT_EQ(read_buttons(), GetParam().want);
  gpio_release();
  EXPECT_EQ(read_buttons(), 0) << "no mapping reads as nothing pressed";
}

INSTANTIATE_TEST_SUITE_P(Gpio, GpioButtons, testing::ValuesIn(kButtonCases),
                         [](const testing::TestParamInfo<ButtonCase>& p) { return p.param.name; });

TEST(Gpio, UnopenableDeviceTakesTheFailurePath) {
  qvtest::TempDir dir;
  testing::internal::CaptureStdout();
  EXPECT_EQ(gpio_setup_at(dir.file("none").c_str(), 0, nullptr, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open [" + dir.file("none") + "].\r\n");
  EXPECT_EQ(read_buttons(), 0);
}

TEST(Gpio, UnmappableDeviceTakesTheFailurePath) {
  // The null device opens read-write but cannot be mapped.
  testing::internal::CaptureStdout();
  EXPECT_EQ(gpio_setup_at("/dev/null", 0, nullptr, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "mmap failed.\r\n");
  EXPECT_EQ(read_buttons(), 0);
}

// --- Which block may be mapped -------------------------------------------------

struct BlockCase {
  const char* name;
  bool gpiomem;
  const char* compatible;  // nullptr: no device tree
  const char* cpuinfo;     // nullptr: none
  const char* want_path;   // nullptr: nothing may be mapped
  off_t want_offset;
  // Compared in every row that expects a path, so rows that leave it out expect the clocked pulls.
  GpioPulls want_pulls = GpioPulls::clocked;
};

// Each list ends in two zero bytes, the one written and the literal's own. write_compatible looks
// for that pair, so the written one at the end must stay.
const char kCompat2836[] = "raspberrypi,2-model-b\0brcm,bcm2836\0";
const char kCompat2835[] = "raspberrypi,model-b-plus\0brcm,bcm2835\0";
const char kCompat2712[] = "raspberrypi,5-model-b\0brcm,bcm2712\0";
const char kCompat2838[] = "raspberrypi,4-model-b\0brcm,bcm2838\0brcm,bcm2837\0";

// The device tree goes before cpuinfo: bcm2711_nothing carries a revision that alone would select
// /dev/mem, as cpuinfo_pi3_revision shows, yet nothing may be mapped.
const BlockCase kBlockCases[] = {
    {"gpiomem_wins", true, kCompat2711, nullptr, "gpiomem", 0, GpioPulls::bcm2711},
    {"bcm2837_device_tree", false, kCompat2837, nullptr, "/dev/mem", 0x3F200000},
    {"bcm2836_device_tree", false, kCompat2836, nullptr, "/dev/mem", 0x3F200000},
    {"bcm2711_nothing", false, kCompat2711, "Revision\t: a02082\n", nullptr, 0},
    {"bcm2835_nothing", false, kCompat2835, nullptr, nullptr, 0},
    {"cpuinfo_pi3_revision", false, nullptr, "processor\t: 0\nHardware\t: BCM2835\nRevision\t: a02082\n",
     "/dev/mem", 0x3F200000},
    {"cpuinfo_pi2_revision", false, nullptr, "processor\t: 0\nRevision\t: a21041\n", "/dev/mem", 0x3F200000},
    {"cpuinfo_pi4_revision", false, nullptr, "processor\t: 0\nRevision\t: c03111\n", nullptr, 0},
    {"cpuinfo_old_style_revision", false, nullptr, "processor\t: 0\nRevision\t: 000e\n", nullptr, 0},
    {"pc_cpuinfo", false, nullptr, "processor\t: 0\nvendor_id\t: GenuineIntel\n", nullptr, 0},
    {"nothing_at_all", false, nullptr, nullptr, nullptr, 0},
    // The BCM2711 sets its pulls in registers of its own.
    {"gpiomem_bcm2837_clocked", true, kCompat2837, nullptr, "gpiomem", 0, GpioPulls::clocked},
    {"gpiomem_cpuinfo_pi4_revision", true, nullptr, "processor\t: 0\nRevision\t: c03111\n", "gpiomem", 0,
     GpioPulls::bcm2711},
    {"gpiomem_no_processor_known", true, nullptr, nullptr, "gpiomem", 0, GpioPulls::clocked},
    // A Pi 5's GPIO block has another layout altogether.
    {"gpiomem_bcm2712_nothing", true, kCompat2712, nullptr, nullptr, 0},
    {"gpiomem_cpuinfo_pi5_revision_nothing", true, nullptr, "processor\t: 0\nRevision\t: d04170\n", nullptr,
     0},
    {"bcm2712_nothing", false, kCompat2712, nullptr, nullptr, 0},
    // The first Pi 4 device trees: the BCM2711 under its early name, with
    // the BCM2837 listed after it. Never the BCM2837's physical window.
    {"gpiomem_early_pi4_device_tree", true, kCompat2838, nullptr, "gpiomem", 0, GpioPulls::bcm2711},
    {"early_pi4_device_tree_nothing", false, kCompat2838, nullptr, nullptr, 0},
};

class GpioBlockChoice : public testing::TestWithParam<BlockCase> {};

TEST_P(GpioBlockChoice, MapsOnlyAKnownGpioBlock) {
  const BlockCase& c = GetParam();
  qvtest::TempDir dir;
  if (c.gpiomem) dir.write("gpiomem", "");
  if (c.compatible) write_compatible(dir, c.compatible);
  if (c.cpuinfo) dir.write("cpuinfo", c.cpuinfo);
  // Kept in a named string because the chosen path may point into it and is read after the call;
  // the other two paths last only for the call.
  const std::string gpiomem = dir.file("gpiomem");
  GpioBlock block{nullptr, -1};
  const int ok =
      gpio_choose_block(gpiomem.c_str(), dir.file("compatible").c_str(), dir.file("cpuinfo").c_str(), &block);
  EXPECT_EQ(ok, c.want_path ? 1 : 0);
  if (c.want_path) {
    // "gpiomem" in the table only marks the row; the path really expected is the one in this
    // test's folder.
    EXPECT_EQ(std::string(block.path), std::string(c.gpiomem ? gpiomem.c_str() : c.want_path));
    EXPECT_EQ(block.offset, c.want_offset);
    EXPECT_EQ(block.pulls, c.want_pulls);
  }
}

INSTANTIATE_TEST_SUITE_P(Gpio, GpioBlockChoice, testing::ValuesIn(kBlockCases),
                         [](const testing::TestParamInfo<BlockCase>& p) { return p.param.name; });

// --- The GPIO thread ---------------------------------------------------------------

// A script of button states on the register block.
ButtonScript script_on(RegisterFile& regs, std::vector<Step> steps) {
  // The script holds a reference to regs, so the register file must outlive it.
  return ButtonScript{[&regs](const std::vector<uint8_t>& pins) { regs.press_pins(pins); }, std::move(steps)};
}

struct HoldCase {
  const char* name;
  std::vector<Step> steps;
  int want_power_off_at;  // poll number, 0 for none
  int want_layout_steps;  // select presses seen
  int want_menu_open;     // menu presses open the menu
};

const std::vector<uint8_t> kNone{}, kMenu{19}, kSelect{9}, kPower{3}, kSelectPower{9, 3}, kAll{19, 9, 27, 3};
const std::vector<uint8_t> kSelectMenu{9, 19};

// Polls count from 1 over the whole script: 60 with power, 1 released and 76 more give a power-off
// at 137. Any other reading starts the count again, also select pressed on top of power, since
// select is decoded first. Adding menu to a held select changes the reading from 2 to 1, so menu
// acts too.
const HoldCase kHoldCases[] = {
    {"held_power_off_on_76th_poll", {{kNone, 2}, {kPower, 200}}, 2 + 76, 0, 0},
    {"released_on_75th_poll_no_power_off", {{kPower, 75}, {kNone, 5}}, 0, 0, 0},
    {"release_resets_the_count", {{kPower, 60}, {kNone, 1}, {kPower, 75}, {kNone, 1}}, 0, 0, 0},
    {"counting_again_after_release", {{kPower, 60}, {kNone, 1}, {kPower, 100}}, 61 + 76, 0, 0},
    {"other_button_cancels_the_hold", {{kPower, 60}, {kSelectPower, 1}, {kPower, 75}, {kNone, 1}}, 0, 1, 0},
    {"select_held_acts_once", {{kSelect, 30}, {kNone, 3}}, 0, 1, 0},
    {"select_then_menu_too_one_down", {{kSelect, 3}, {kSelectMenu, 5}, {kNone, 1}}, 0, 1, 1},
    {"all_four_no_action", {{kAll, 100}, {kNone, 1}}, 0, 0, 0},
};

class GpioThread : public testing::TestWithParam<HoldCase> {};

TEST_P(GpioThread, ActsOnChangesAndWatchesThePowerButton) {
  const HoldCase& c = GetParam();
  ctltest::reset_state();
  RegisterFile regs;
  ASSERT_TRUE(regs.ok());
  ASSERT_EQ(set_up_default_pins(regs), 1);
  ButtonScript script = script_on(regs, c.steps);
  // Not part of reset_state. It is set so that the power-off, which clears it, can be told from a
  // script that simply ran out.
  g_app.render_running = 1;
  testing::internal::CaptureStdout();
  run_gpio_thread(script);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(script.power_off_at_poll, c.want_power_off_at);
  if (c.want_power_off_at) {
    EXPECT_EQ(out, "shutdown....\n");
    EXPECT_EQ(g_app.render_running.load(), 0);
  } else {
    EXPECT_EQ(out, "");
    EXPECT_EQ(g_app.render_running.load(), 1);
  }
  // reset_state leaves layout 1, and each select press seen adds one.
  EXPECT_EQ(get_screen_layout(), 1 + c.want_layout_steps);
  EXPECT_EQ(g_app.menu_open.load(), c.want_menu_open);
}

INSTANTIATE_TEST_SUITE_P(Gpio, GpioThread, testing::ValuesIn(kHoldCases),
                         [](const testing::TestParamInfo<HoldCase>& p) { return p.param.name; });

TEST(Gpio, EnterButtonStepsOrientationWithTheMenuClosed) {
  ctltest::reset_state();
  RegisterFile regs;
  ASSERT_TRUE(regs.ok());
  ASSERT_EQ(set_up_default_pins(regs), 1);
  // Two presses with a release between them take the orientation from 0 to 2; eight polls with
  // enter down would give more if holding repeated the action.
  ButtonScript script = script_on(regs, {{{27}, 4}, {kNone, 1}, {{27}, 4}});
  run_gpio_thread(script);
  EXPECT_EQ(get_orientation(), 2);
}

}  // namespace
