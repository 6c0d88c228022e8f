// Fuzz target for keyboard discovery: the input is the content of
// /proc/bus/input/devices (read through a file in memory, since discovery
// takes a path) and the size of the caller's path buffer. Checked: a device
// is named only from the digits that follow "event" on the keyboard's
// handler line, and the path fits the buffer (an allocation of exactly
// that size); the one line printed is "keybord device= <path> " or
// "keyboard device not found".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "controls/keyboard.h"
#include "tests/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qvfuzz::MemFile list("devices");
  qvfuzz::take_stdout();
  FuzzedDataProvider in(data, size);
  const size_t buffer_size = in.ConsumeBool() ? 32 : in.ConsumeIntegralInRange<size_t>(0, 40);
  const std::string text = in.ConsumeRemainingBytesAsString();
  list.set(text);
  std::unique_ptr<char[]> path(new char[buffer_size ? buffer_size : 1]);

  const int found = keyboard_device_path(list.path(), path.get(), buffer_size);

  const std::string out = qvfuzz::take_stdout();
  if (!found) {
    QV_FUZZ_CHECK(out == "keyboard device not found\n");
    return 0;
  }
  QV_FUZZ_CHECK(found == 1);
  const size_t length = strnlen(path.get(), buffer_size);
  QV_FUZZ_CHECK(length < buffer_size);
  const std::string_view name(path.get(), length);
  QV_FUZZ_CHECK(qvfuzz::is_number_line(name, "/dev/input/event", "0123456789", 6, ""));
  QV_FUZZ_CHECK(out == "keybord device= " + std::string(name) + " \n");

  // The number is the one after "event" on the first handler line of a
  // keyboard, and it is whole: something other than a digit follows it.
  const size_t key = text.find("H: Handlers=sysrq kbd");
  QV_FUZZ_CHECK(key != std::string::npos);
  const std::string_view line = std::string_view(text).substr(key, text.find('\n', key) - key);
  const std::string_view number = name.substr(strlen("/dev/input/event"));
  const size_t event = line.find("event");
  QV_FUZZ_CHECK(event != std::string_view::npos);
  QV_FUZZ_CHECK(line.substr(event + 5, number.size()) == number);
  QV_FUZZ_CHECK(key + event + 5 + number.size() < text.size());
  const char after = text[key + event + 5 + number.size()];
  QV_FUZZ_CHECK(after < '0' || after > '9');
  return 0;
}
