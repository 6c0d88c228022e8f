// GPIO buttons on the kernel's GPIO character device, over a fake chip: which
// chip is taken, the line request (the pin sets, inputs with pull-ups), the
// reading of all four lines in one call, the GPIO thread on those readings,
// the paths that leave the buttons off, and the register-map fallback with the
// BCM2711's own pull registers.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "button_script.h"
#include "controls/gpio.h"
#include "controls/gpio_chardev.h"
#include "controls_state.h"
#include "core/services.h"
#include "fake_gpio_chip.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace ctltest;
using fakegpio::Chip;
using fakegpio::FakeChips;

// A 4 KiB register block in a file, read back with pread.
class BlockFile {
 public:
  explicit BlockFile(const qvtest::TempDir& dir) : path_(dir.file("gpiomem")) {
    dir.write("gpiomem", std::string(kGpioBlockBytes, '\0'));
  }
  const char* path() const { return path_.c_str(); }
  uint32_t get(int offset) const {
    uint32_t v = 0;
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pread(fd, &v, 4, offset), 4);
    close(fd);
    return v;
  }
  void set(int offset, uint32_t v) const {
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(pwrite(fd, &v, 4, offset), 4);
    close(fd);
  }

 private:
  std::string path_;
};

int g_settles = 0;
void count_settle(void*) { ++g_settles; }

// Sources for the register-map fallback: the given block (or none) and a
// compatible list naming the processor.
// compatible (nullptr: no device tree and no cpuinfo either). Never a
// processor that would send the fallback to /dev/mem without a block.
struct Fallback {
  qvtest::TempDir dir;
  std::string gpiomem = dir.file("no-gpiomem");
  std::string compat = dir.file("compatible");
  std::string cpuinfo = dir.file("cpuinfo");
  GpioSources sources(const char* compatible) {
    if (compatible) write_compatible(dir, compatible);
    return GpioSources{gpiomem.c_str(), compat.c_str(), cpuinfo.c_str(), count_settle, nullptr};
  }
};

// --- Which chip, which lines, or which fallback -------------------------------------

struct ChoiceCase {
  const char* name;
  std::vector<Chip> chips;
  ButtonPins pins;
  bool gpiomem;           // a register block to fall back on
  int want_access;        // gpio_access(): 0 none, 1 character device, 2 register map
  int want_chip;          // number of the chip whose lines were requested, -1 none
  const char* want_line;  // console output, with %s for the path of want_chip
};

const ChoiceCase kChoiceCases[] = {
    // Pi 1, Zero, 2, 3 (and a 64-bit kernel on them).
    {"bcm2835_label", {{0, "pinctrl-bcm2835", 54}}, kDefaultPins, true, 1, 0, ""},
    // Pi 4, 400, CM4: the firmware's expander comes first on some kernels.
    {"bcm2711_label",
     {{0, "raspberrypi-exp-gpio", 8}, {1, "pinctrl-bcm2711", 58}},
     kDefaultPins,
     true,
     1,
     1,
     ""},
    // Pi 5: the header is on the RP1, after the processor's own banks.
    {"rp1_label",
     {{0, "gpio-brcmstb@107d508500", 32},
      {1, "gpio-brcmstb@107d508520", 4},
      {2, "gpio-brcmstb@107d517c00", 17},
      {3, "gpio-brcmstb@107d517c20", 6},
      {4, "pinctrl-rp1", 54}},
     kDefaultPins,
     false,
     1,
     4,
     ""},
    {"second_pin_set", {{0, "pinctrl-bcm2835", 54}}, kSecondPins, false, 1, 0, ""},
    // Numbered, not listed, order: gpiochip10 comes after gpiochip2.
    {"chips_in_number_order",
     {{10, "pinctrl-bcm2835", 54}, {2, "pinctrl-bcm2711", 58}},
     kDefaultPins,
     false,
     1,
     2,
     ""},
    {"unopenable_chip_passed_over",
     {{0, "pinctrl-bcm2835", 54, EACCES}, {1, "pinctrl-bcm2711", 58}},
     kDefaultPins,
     false,
     1,
     1,
     ""},
    {"chip_info_refused_passed_over",
     {{0, "pinctrl-bcm2711", 58, 0, EIO}, {1, "pinctrl-bcm2711", 58}},
     kDefaultPins,
     false,
     1,
     1,
     ""},
    // The lines are there but cannot be had: no buttons, one line.
    {"lines_busy",
     {{0, "pinctrl-bcm2711", 58, 0, 0, EBUSY}},
     kDefaultPins,
     true,
     0,
     0,
     "Unable to request GPIO lines on [%s]: Device or resource busy.\r\n"},
    {"bias_not_supported",
     {{0, "pinctrl-bcm2835", 54, 0, 0, EOPNOTSUPP}},
     kDefaultPins,
     true,
     0,
     0,
     "Unable to request GPIO lines on [%s]: Operation not supported.\r\n"},
    {"line_beyond_the_chip",
     {{0, "pinctrl-bcm2835", 8}},
     kDefaultPins,
     true,
     0,
     -1,
     "Unable to request GPIO lines on [%s]: no line 19.\r\n"},
    // A kernel without the v2 line interface, or without the SoC's chip:
    // the register map, as before.
    {"old_kernel_register_map", {{0, "pinctrl-bcm2835", 54, 0, 0, ENOTTY}}, kDefaultPins, true, 2, 0, ""},
    {"oldest_kernel_register_map", {{0, "pinctrl-bcm2835", 54, 0, 0, EINVAL}}, kDefaultPins, true, 2, 0, ""},
    {"no_soc_chip_register_map", {{0, "gpio-mockup-A", 64}}, kDefaultPins, true, 2, -1, ""},
    {"no_chips_register_map", {}, kDefaultPins, true, 2, -1, ""},
    {"nothing_at_all", {}, kDefaultPins, false, 0, -1, "Unable to open [/dev/mem].\r\n"},
};

class GpioChipChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(GpioChipChoice, TakesTheSocLinesOrFallsBack) {
  const ChoiceCase& c = GetParam();
  FakeChips fake(c.chips);
  Fallback fb;
  BlockFile block(fb.dir);
  block.set(kGplev0, ~0u);  // every line high
  if (c.gpiomem) fb.gpiomem = block.path();
  g_button_pins = c.pins;
  testing::internal::CaptureStdout();
  const int ok = gpio_setup_from(fb.sources(kCompat2711));
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(ok, c.want_access ? 1 : 0);
  EXPECT_EQ(gpio_access(), c.want_access);
  EXPECT_EQ(fake.requested_chip, c.want_chip);
  std::string want_out = c.want_line;
  const size_t at = want_out.find("%s");
  if (at != std::string::npos) want_out.replace(at, 2, fake.path(c.want_chip < 0 ? 0 : c.want_chip));
  EXPECT_EQ(out, want_out);
  if (c.want_chip >= 0) {
    // The four pins in the order menu, select, enter, power, as inputs with
    // the pull-up, named for the viewer.
    const gpio_v2_line_request& r = fake.request;
    EXPECT_EQ(r.num_lines, 4u);
    EXPECT_EQ(std::vector<uint32_t>(r.offsets, r.offsets + 4),
              (std::vector<uint32_t>{c.pins.menu, c.pins.select, c.pins.enter, c.pins.power}));
    EXPECT_EQ(r.config.flags, uint64_t{GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP});
    EXPECT_EQ(r.config.num_attrs, 0u);
    EXPECT_STREQ(r.consumer, "rpi_quillon_view");
  }
  // Only the line request stays open, and only while set up.
  EXPECT_EQ(fake.open_fds, c.want_access == 1 ? 1 : 0);
  if (c.want_access == 0) {
    EXPECT_EQ(read_buttons(), 0);
  }
  gpio_release();
  EXPECT_EQ(fake.open_fds, 0);
  EXPECT_EQ(gpio_access(), 0);
  g_button_pins = kDefaultPins;
}

INSTANTIATE_TEST_SUITE_P(Gpio, GpioChipChoice, testing::ValuesIn(kChoiceCases),
                         [](const testing::TestParamInfo<ChoiceCase>& p) { return p.param.name; });

TEST(GpioChip, SocLabels) {
  for (const char* label : {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"}) {
    EXPECT_EQ(gpio_chip_label_is_soc(label), 1) << label;
  }
  for (const char* label :
       {"", "raspberrypi-exp-gpio", "gpio-brcmstb@107d508500", "pinctrl-bcm2835x", "pinctrl"}) {
    EXPECT_EQ(gpio_chip_label_is_soc(label), 0) << label;
  }
}

// --- Reading the lines --------------------------------------------------------------

struct ReadCase {
  const char* name;
  ButtonPins pins;
  std::vector<uint8_t> pressed;
  int want;
};

const ReadCase kReadCases[] = {
    {"released", kDefaultPins, {}, 0},
    {"other_lines_low", kDefaultPins, {4, 5, 17}, 0},
    {"menu", kDefaultPins, {19}, 1},
    {"select", kDefaultPins, {9}, 2},
    {"enter", kDefaultPins, {27}, 3},
    {"power", kDefaultPins, {3}, 4},
    {"menu_before_select", kDefaultPins, {9, 19}, 1},
    {"enter_before_power", kDefaultPins, {27, 3}, 3},
    {"all_four", kDefaultPins, {19, 9, 27, 3}, -1},
    {"second_released", kSecondPins, {}, 0},
    {"second_select", kSecondPins, {6}, 2},
    {"second_enter", kSecondPins, {9}, 3},
    {"second_pin27_is_no_button", kSecondPins, {27}, 0},
    {"second_all_four", kSecondPins, {19, 6, 9, 3}, -1},
};

class GpioChipRead : public testing::TestWithParam<ReadCase> {};

TEST_P(GpioChipRead, DecodesTheFourLinesOfOneRead) {
  const ReadCase& c = GetParam();
  FakeChips fake({{0, "pinctrl-bcm2711", 58}});
  Fallback fb;
  g_button_pins = c.pins;
  ASSERT_EQ(gpio_setup_from(fb.sources(nullptr)), 1);
  fake.press(c.pressed);
  const int reads = fake.value_reads;
  EXPECT_EQ(read_buttons(), c.want);
  EXPECT_EQ(fake.value_reads, reads + 1) << "one read of all four lines";
  EXPECT_EQ(fake.last_mask, 0xFu);
  gpio_release();
  EXPECT_EQ(read_buttons(), 0) << "released lines read as nothing pressed";
  g_button_pins = kDefaultPins;
}

INSTANTIATE_TEST_SUITE_P(Gpio, GpioChipRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& p) { return p.param.name; });

TEST(GpioChip, FailedReadIsNothingPressed) {
  FakeChips fake({{0, "pinctrl-rp1", 54}});
  Fallback fb;
  g_button_pins = kDefaultPins;
  ASSERT_EQ(gpio_setup_from(fb.sources(nullptr)), 1);
  fake.press({19, 9, 27, 3});
  fake.values_errno = ENODEV;
  EXPECT_EQ(read_buttons(), 0);
  gpio_release();
}

TEST(GpioChip, SetUpAgainGivesTheLinesBackFirst) {
  // Every restart sets the pins up again; the kernel refuses a second
  // request for lines still held.
  FakeChips fake({{0, "pinctrl-bcm2835", 54}});
  Fallback fb;
  g_button_pins = kDefaultPins;
  ASSERT_EQ(gpio_setup_from(fb.sources(nullptr)), 1);
  ASSERT_EQ(gpio_setup_from(fb.sources(nullptr)), 1);
  EXPECT_EQ(fake.requests, 2);
  EXPECT_EQ(fake.open_fds, 1);
  gpio_release();
  EXPECT_EQ(fake.open_fds, 0);
}

// --- The GPIO thread on the character device ----------------------------------------

struct ThreadCase {
  const char* name;
  std::vector<Step> steps;
  int want_power_off_at;
  int want_layout_steps;
  int want_orientation;
};

const std::vector<uint8_t> kNone{}, kPower{3}, kSelect{9}, kEnter{27};

const ThreadCase kThreadCases[] = {
    {"power_held_powers_off_on_76th_poll", {{kNone, 3}, {kPower, 200}}, 3 + 76, 0, 0},
    {"power_released_on_75th_poll", {{kPower, 75}, {kNone, 5}}, 0, 0, 0},
    {"select_pressed_held_released",
     {{kNone, 2}, {kSelect, 20}, {kNone, 2}, {kSelect, 1}, {kNone, 1}},
     0,
     2,
     0},
    {"enter_steps_orientation", {{kEnter, 4}, {kNone, 1}}, 0, 0, 1},
};

class GpioChipThread : public testing::TestWithParam<ThreadCase> {};

TEST_P(GpioChipThread, PressHoldAndRelease) {
  const ThreadCase& c = GetParam();
  ctltest::reset_state();
  FakeChips fake({{0, "pinctrl-bcm2711", 58}});
  Fallback fb;
  g_button_pins = kDefaultPins;
  ASSERT_EQ(gpio_setup_from(fb.sources(nullptr)), 1);
  ButtonScript script{[&fake](const std::vector<uint8_t>& lines) { fake.press(lines); }, c.steps};
  g_app.render_running = 1;
  testing::internal::CaptureStdout();
  run_gpio_thread(script);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(script.power_off_at_poll, c.want_power_off_at);
  EXPECT_EQ(out, c.want_power_off_at ? "shutdown....\n" : "");
  EXPECT_EQ(g_app.render_running.load(), c.want_power_off_at ? 0 : 1);
  EXPECT_EQ(get_screen_layout(), 1 + c.want_layout_steps);
  EXPECT_EQ(get_orientation(), c.want_orientation);
  gpio_release();
}

INSTANTIATE_TEST_SUITE_P(Gpio, GpioChipThread, testing::ValuesIn(kThreadCases),
                         [](const testing::TestParamInfo<ThreadCase>& p) { return p.param.name; });

// --- The register map on a BCM2711 ----------------------------------------------------

// GPIO_PUP_PDN_CNTRL_REG0..3: two bits per pin, sixteen pins per register,
// 01 pull-up; the reset state of the button pins is 10, pull-down.
TEST(GpioRegisterMap, Bcm2711SetsItsOwnPullRegistersNotTheClockedOnes) {
  FakeChips fake({});
  Fallback fb;
  BlockFile block(fb.dir);
  fb.gpiomem = block.path();
  for (int r = 0; r < 4; ++r) block.set(kGpioPupPdnCntrl0 + 4 * r, 0xAAAAAAAAu);
  block.set(kGppud, 0x11111111u);
  block.set(kGppudclk0, 0x22222222u);
  block.set(kGppudclk1, 0x33333333u);
  block.set(kGplev0, ~0u);
  g_button_pins = kDefaultPins;
  g_settles = 0;
  ASSERT_EQ(gpio_setup_from(fb.sources(kCompat2711)), 1);
  EXPECT_EQ(gpio_access(), 2);
  auto pull_up = [](uint32_t reg, std::initializer_list<int> pins) {
    for (int p : pins) reg = (reg & ~(3u << (p % 16) * 2)) | (1u << (p % 16) * 2);
    return reg;
  };
  EXPECT_EQ(block.get(kGpioPupPdnCntrl0), pull_up(0xAAAAAAAAu, {3, 9}));
  EXPECT_EQ(block.get(kGpioPupPdnCntrl0 + 4), pull_up(0xAAAAAAAAu, {19, 27}));
  EXPECT_EQ(block.get(kGpioPupPdnCntrl0 + 8), 0xAAAAAAAAu);
  EXPECT_EQ(block.get(kGpioPupPdnCntrl0 + 12), 0xAAAAAAAAu);
  EXPECT_EQ(block.get(kGppud), 0x11111111u);
  EXPECT_EQ(block.get(kGppudclk0), 0x22222222u);
  EXPECT_EQ(block.get(kGppudclk1), 0x33333333u);
  EXPECT_EQ(g_settles, 0);
  // The pins are inputs, and read through GPLEV0 as before.
  EXPECT_EQ(block.get(kGpfsel0) & (7u << 9 | 7u << 27), 0u);
  EXPECT_EQ(read_buttons(), 0);
  block.set(kGplev0, ~(1u << 27));
  EXPECT_EQ(read_buttons(), 3);
  gpio_release();
}

TEST(GpioRegisterMap, Bcm2837StillClocksGppud) {
  FakeChips fake({});
  Fallback fb;
  BlockFile block(fb.dir);
  fb.gpiomem = block.path();  // present, so /dev/mem is never chosen
  block.set(kGpioPupPdnCntrl0, 0xAAAAAAAAu);
  g_button_pins = kDefaultPins;
  g_settles = 0;
  ASSERT_EQ(gpio_setup_from(fb.sources(kCompat2837)), 1);
  EXPECT_EQ(g_settles, 2);
  EXPECT_EQ(block.get(kGpioPupPdnCntrl0), 0xAAAAAAAAu);
  gpio_release();
}

}  // namespace
