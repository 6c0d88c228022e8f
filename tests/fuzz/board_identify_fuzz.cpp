// Fuzz target for board identification: the input is the text of
// /proc/cmdline and of /proc/cpuinfo (either may be missing), handed to the
// identification as the texts it would read from them. Checked: the
// generation is 0..4; the one board line printed is the line of the
// format, with the model name of that generation and the serial stored;
// a revision and a serial taken from the kernel command line skip
// /proc/cpuinfo.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/board_identify.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/parse_hex.h"
#include "tests/fuzz/harness.h"

namespace {

// "0x" and one to eight upper-case hexadecimal digits at the start of
// text; returns the value and moves text past it.
bool take_hex(std::string_view& text, uint32_t* value) {
  if (text.substr(0, 2) != "0x") return false;
  text.remove_prefix(2);
  size_t n = 0;
  *value = 0;
  while (n < text.size() && n < 9) {
    const char c = text[n];
    if (c >= '0' && c <= '9') {
      *value = *value << 4 | static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      *value = *value << 4 | static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    ++n;
  }
  if (n == 0 || n > 8) return false;
  text.remove_prefix(n);
  return true;
}

bool take(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvfuzz::take_stdout();
  FuzzedDataProvider in(data, size);
  const bool have_cmdline = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  const bool have_cpuinfo = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  const std::string cmdline_text = in.ConsumeRandomLengthString(5000);
  const std::string cpuinfo_text = in.ConsumeRemainingBytesAsString();
  // What is left of a previous identification must not show through.
  g_app.board_generation = -7;
  cpu_serial = 0x5A5A5A5A;

  board_identify_text(have_cmdline ? cmdline_text.c_str() : nullptr,
                      have_cpuinfo ? cpuinfo_text.c_str() : nullptr);

  const int32_t generation = g_app.board_generation.load();
  QV_FUZZ_CHECK(generation >= 0 && generation <= 4);

  // "\nrpi board revision= 0x%X (pi %s) : cpu serial= 0x%X \n"
  const std::string out = qvfuzz::take_stdout();
  std::string_view line = out;
  uint32_t rev = 0;
  uint32_t serial = 0;
  QV_FUZZ_CHECK(take(line, "\nrpi board revision= "));
  QV_FUZZ_CHECK(take_hex(line, &rev));
  QV_FUZZ_CHECK(take(line, " (pi "));
  QV_FUZZ_CHECK(take(line, model_name(generation)));
  QV_FUZZ_CHECK(take(line, ") : cpu serial= "));
  QV_FUZZ_CHECK(take_hex(line, &serial));
  QV_FUZZ_CHECK(line == " \n");
  QV_FUZZ_CHECK(serial == cpu_serial.load());
  QV_FUZZ_CHECK(generation == classify_revision(rev, generation));

  // Nothing found anywhere: revision 0, model "1", no serial.
  if (!have_cmdline && !have_cpuinfo) {
    QV_FUZZ_CHECK(rev == 0 && generation == 0 && serial == 0xFFFFFFFF);
  }
  if (have_cmdline) {
    // The command line as read: at most 4095 bytes, a text up to its first
    // zero byte. A revision of a known board and a serial found there are
    // final.
    std::string text = cmdline_text.substr(0, 4095);
    text = text.substr(0, text.find('\0'));
    const size_t at_rev = text.find("boardrev=");
    const size_t at_serial = text.find("serial=");
    if (at_rev != std::string::npos && at_serial != std::string::npos) {
      const uint32_t cmd_rev = parse_hex(text.c_str() + at_rev + 9, true);
      const uint32_t cmd_serial = parse_hex(text.c_str() + at_serial + 7, true);
      if (classify_revision(cmd_rev, 0) != 0 && cmd_serial != 0xFFFFFFFF) {
        QV_FUZZ_CHECK(rev == cmd_rev && serial == cmd_serial && generation == classify_revision(cmd_rev, 0));
      }
    }
  }
  return 0;
}
