// Fuzz target for the command-line options: the input gives the values
// held before parsing and an argument vector, each argument a known option,
// a number or any text, each in an allocation of exactly its size. The
// parser's result, the values it leaves and every line it prints are
// compared with the option table applied by hand; the values stay within
// their ranges.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "core/app_state.h"
#include "core/options.h"
#include "tests/app/option_texts.h"
#include "tests/fuzz/harness.h"

namespace {

constexpr const char* kWords[] = {
    "?",         "-?",
    "-rgb16",    "-rgb24",
    "-fps30",    "-usb:512",
    "-usb:1024", "-sndrate",
    "-btntype2", "-pi_grade",
    "-fullscrn", "30001",
    "34999",     "30000",
    "35000",     "-1",
    "0",         "3",
    "4",         "32500abc",
    " 31000",    "99999999999999999999",
    "",          "-RGB16",
};

struct Values {
  int32_t colour_mode, limit_30fps, usb_packet_size, sample_rate, board_generation;
  ButtonPins pins;
};

bool same_pins(ButtonPins a, ButtonPins b) {
  return a.menu == b.menu && a.select == b.select && a.enter == b.enter && a.power == b.power;
}

// The option table, applied to `args`: returns the parser's result and
// leaves the values and the printed text in v and out.
int expected(const std::vector<std::string>& args, Values& v, std::string& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "?" || a == "-?") {
      out += qvtest::kOptionsHelp;
      return 0;
    }
    if (a == "-rgb16") v.colour_mode = 1;
    if (a == "-rgb24") v.colour_mode = 3;
    if (a == "-fps30") v.limit_30fps = 1;
    if (a == "-usb:512") v.usb_packet_size = 512;
    if (a == "-usb:1024") v.usb_packet_size = 1024;
    if (a == "-btntype2") {
      v.pins = ButtonPins{19, 6, 9, 3};
      out += qvtest::kButtonLine;
    }
    if (a == "-sndrate" || a == "-pi_grade") {
      if (i + 1 >= args.size()) return 1;
      // Leading digits in base 10, as atoi reads them; beyond the range of
      // a long the value saturates, out of every range accepted.
      const long value = strtol(args[++i].c_str(), nullptr, 10);
      if (a == "-sndrate") {
        if (value >= 30001 && value <= 34999) {
          v.sample_rate = static_cast<int32_t>(value);
        } else {
          out += qvtest::kBadRate;
        }
      } else if (value >= 0 && value <= 3) {
        v.board_generation = static_cast<int32_t>(value);
      }
    }
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvfuzz::take_stdout();
  FuzzedDataProvider in(data, size);
  Values before{in.ConsumeBool() ? 3 : 1,
                in.ConsumeIntegralInRange<int32_t>(0, 1),
                in.ConsumeBool() ? 1024 : 512,
                in.ConsumeIntegralInRange<int32_t>(30001, 34999),
                in.ConsumeIntegralInRange<int32_t>(0, 4),
                in.ConsumeBool() ? ButtonPins{19, 6, 9, 3} : ButtonPins{19, 9, 27, 3}};
  const int argc = in.ConsumeIntegralInRange<int>(0, 12);
  std::vector<std::string> args;
  for (int i = 0; i < argc && in.remaining_bytes() > 0; ++i) {
    const int word = in.ConsumeIntegralInRange<int>(0, sizeof kWords / sizeof kWords[0]);
    std::string arg = word < static_cast<int>(sizeof kWords / sizeof kWords[0])
                          ? std::string(kWords[word])
                          : in.ConsumeRandomLengthString(24);
    // An argument is a C string: it ends at its first zero byte.
    args.push_back(arg.substr(0, arg.find('\0')));
  }
  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<char*> argv;
  for (const std::string& a : args) {
    storage.push_back(qvfuzz::c_string(a));
    argv.push_back(storage.back().get());
  }
  argv.push_back(nullptr);

  colour_mode = before.colour_mode;
  g_app.limit_30fps = before.limit_30fps;
  usb_packet_size = before.usb_packet_size;
  sample_rate = before.sample_rate;
  g_app.board_generation = before.board_generation;
  g_button_pins = before.pins;

  const int result = parse_options(static_cast<int>(args.size()), argv.data());

  Values want = before;
  std::string want_out;
  const int want_result = expected(args, want, want_out);
  QV_FUZZ_CHECK(result == want_result);
  QV_FUZZ_CHECK(qvfuzz::take_stdout() == want_out);
  QV_FUZZ_CHECK(colour_mode.load() == want.colour_mode);
  QV_FUZZ_CHECK(g_app.limit_30fps.load() == want.limit_30fps);
  QV_FUZZ_CHECK(usb_packet_size.load() == want.usb_packet_size);
  QV_FUZZ_CHECK(sample_rate.load() == want.sample_rate);
  QV_FUZZ_CHECK(g_app.board_generation.load() == want.board_generation);
  QV_FUZZ_CHECK(same_pins(g_button_pins, want.pins));
  // Whatever the arguments, the values stay within their ranges.
  QV_FUZZ_CHECK(colour_mode.load() == 1 || colour_mode.load() == 3);
  QV_FUZZ_CHECK(usb_packet_size.load() == 512 || usb_packet_size.load() == 1024);
  QV_FUZZ_CHECK(sample_rate.load() >= 30001 && sample_rate.load() <= 34999);
  QV_FUZZ_CHECK(g_app.board_generation.load() >= 0 && g_app.board_generation.load() <= 4);
  return 0;
}
