// The option parser as a table of command lines and what they leave behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "tests/app/option_texts.h"

namespace {

using qvtest::kBadRate;
using qvtest::kButtonLine;
using qvtest::kOptionsHelp;

// A row spells out only what its command line changes, because the defaults repeat the state SetUp
// puts in place. The fields are filled by position, so reaching a late one means writing those
// before it: the -fps30 row gives 1, 512, 32500 just to set limit to 1.
struct OptionCase {
  // googletest finds this by argument-dependent lookup and shows the command line in a failure
  // message instead of raw bytes.
  friend void PrintTo(const OptionCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << a << ' ';
  }
  std::vector<std::string> args;  // argv[0] included
  // 0 once the help has been printed, otherwise 1, even after a refused sample rate.
  int result;
  std::string printed;
  int32_t colour = 1;
  int32_t packet = 512;
  int32_t rate = 32500;
  int32_t limit = 0;
  int32_t generation = 2;  // as identified before parsing
  uint8_t select_pin = 9;
};

// Options act in order and the help ends parsing: "-btntype2 -?" leaves select at 6, "-?
// -btntype2" leaves it at 9. Both rate limits are exclusive, so 30001 passes and 30000 is refused.
// Text after leading digits is dropped, and an option whose value is missing changes nothing.
const OptionCase kCases[] = {
    {{"rpi_quillon_view"}, 1, ""},
    {{"v", "?"}, 0, kOptionsHelp},
    {{"v", "-?"}, 0, kOptionsHelp},
    {{"v", "-?", "-btntype2"}, 0, kOptionsHelp},
    {{"v", "-btntype2", "-?"}, 0, std::string(kButtonLine) + kOptionsHelp, 1, 512, 32500, 0, 2, 6},
    {{"v", "-btntype2", "-btntype2"}, 1, std::string(kButtonLine) + kButtonLine, 1, 512, 32500, 0, 2, 6},
    {{"v", "-rgb24"}, 1, "", 3},
    {{"v", "-rgb24", "-rgb16"}, 1, "", 1},
    {{"v", "-RGB24"}, 1, ""},
    {{"v", "-fps30"}, 1, "", 1, 512, 32500, 1},
    {{"v", "-usb:1024"}, 1, "", 1, 1024},
    {{"v", "-usb:1024", "-usb:512"}, 1, "", 1, 512},
    {{"v", "-fullscrn"}, 1, ""},
    {{"v", "-sndrate", "30000"}, 1, kBadRate},
    {{"v", "-sndrate", "35000"}, 1, kBadRate},
    {{"v", "-sndrate", "30001"}, 1, "", 1, 512, 30001},
    {{"v", "-sndrate", "34999"}, 1, "", 1, 512, 34999},
    {{"v", "-sndrate", "abc"}, 1, kBadRate},
    {{"v", "-sndrate", "32000hz"}, 1, "", 1, 512, 32000},
    {{"v", "-sndrate", "99999999999999999999"}, 1, kBadRate},
    {{"v", "-sndrate"}, 1, ""},
    {{"v", "-sndrate", "-rgb24"}, 1, kBadRate},  // the value is not an option
    {{"v", "-pi_grade", "0"}, 1, "", 1, 512, 32500, 0, 0},
    {{"v", "-pi_grade", "3"}, 1, "", 1, 512, 32500, 0, 3},
    {{"v", "-pi_grade", "4"}, 1, ""},
    {{"v", "-pi_grade", "-1"}, 1, ""},
    {{"v", "-pi_grade", "x"}, 1, "", 1, 512, 32500, 0, 0},
    {{"v", "-pi_grade"}, 1, ""},
    {{"v", "-pi_grade", "1", "-rgb24"}, 1, "", 3, 512, 32500, 0, 1},
    {{"-rgb24"}, 1, "", 3},  // argv[0] is examined like any other argument
};

class OptionTable : public ::testing::TestWithParam<OptionCase> {
 protected:
  // The parser writes to globals that outlive a case, so each case starts from these values, which
  // must stay equal to the OptionCase defaults.
  void SetUp() override {
    colour_mode = 1;
    usb_packet_size = 512;
    sample_rate = 32500;
    g_app.limit_30fps = 0;
    g_app.board_generation = 2;
    g_button_pins = ButtonPins{19, 9, 27, 3};
  }
};

TEST_P(OptionTable, ParsesAsSpecified) {
  const OptionCase& c = GetParam();
  std::vector<char*> argv;
  // The pointers lead into the const table's own strings, so the parser may read them but must not
  // write through them.
  for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  testing::internal::CaptureStdout();
  const int result = parse_options(static_cast<int>(argv.size()), argv.data());
  fflush(stdout);
  // Ends the capture before the other checks, so their failure messages reach the real stdout.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(colour_mode.load(), c.colour);
  EXPECT_EQ(usb_packet_size.load(), c.packet);
  EXPECT_EQ(sample_rate.load(), c.rate);
  EXPECT_EQ(g_app.limit_30fps.load(), c.limit);
  EXPECT_EQ(g_app.board_generation.load(), c.generation);
  EXPECT_EQ(g_button_pins.select, c.select_pin);
  if (c.select_pin == 6) {
    EXPECT_EQ(g_button_pins.menu, 19);
    EXPECT_EQ(g_button_pins.enter, 9);
    EXPECT_EQ(g_button_pins.power, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, OptionTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OptionCase>& param) {
                           // Rows are named by position, case6 being the first -rgb24 row, so
                           // inserting a row renames those after it.
                           return "case" + std::to_string(param.index);
                         });

// With a count of 0 the null argv must not be read.
TEST(Options, NoArgumentsGoOn) { EXPECT_EQ(parse_options(0, nullptr), 1); }

}  // namespace
