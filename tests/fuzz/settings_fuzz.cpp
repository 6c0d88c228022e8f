// Fuzz target for the settings file. The input gives the board's
// generation and serial, the menu values held before the load, and the
// file's bytes; the load reads the file where it always does (the start
// folder, here a folder in /dev/shm: the load only takes a path) and
// applies it. Checked: a file is taken only when whole, marked and written
// on this Pi; every entry is within its item's range afterwards (a value
// out of range gives the item's built-in value); the display, capture and
// sound settings applied are the entries' and within their tables; the
// load prints nothing.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/settings_file.h"
#include "controls/menu.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/menu_settings.h"
#include "core/options.h"
#include "display/layout.h"
#include "tests/fuzz/harness.h"

namespace {

// The settings file in a folder of its own, kept open for rewriting.
int settings_file() {
  static const int fd = [] {
    char dir[] = "/dev/shm/qv_settings_fuzz.XXXXXX";
    if (!mkdtemp(dir)) abort();
    snprintf(start_dir, kStartDirSize, "%s", dir);
    const std::string path = std::string(dir) + "/" + kSettingsFileName;
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) abort();
    // Unlinked at exit so runs leave nothing behind in /dev/shm.
    static const std::string s_dir = dir, s_path = path;
    atexit([] {
      unlink(s_path.c_str());
      rmdir(s_dir.c_str());
    });
    return file;
  }();
  return fd;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = settings_file();
  qvfuzz::take_stdout();
  FuzzedDataProvider in(data, size);
  const int32_t generation = in.ConsumeIntegralInRange<int32_t>(0, 4);
  const bool same_pi = in.ConsumeBool();
  const uint32_t other_serial = in.ConsumeIntegral<uint32_t>();
  int32_t before[8];
  for (int i = 0; i < 8; ++i) before[i] = in.ConsumeIntegralInRange<int32_t>(0, kMenuItemMax[i]);
  const bool allow_file = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  const std::vector<uint8_t> file = in.ConsumeRemainingBytes<uint8_t>();

  // The file as the load will find it.
  if (ftruncate(fd, 0) != 0) abort();
  if (!file.empty() && pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) abort();

  g_app.board_generation = generation;
  cpu_serial = same_pi && file.size() >= 16 ? le32(file.data() + 12) : other_serial;
  for (int i = 0; i < 8; ++i) menu_settings[i] = before[i];

  settings_load(allow_file);

  const bool taken = allow_file && file.size() >= 64 && le32(file.data()) == 100 &&
                     le32(file.data() + 12) == cpu_serial.load();
  int32_t e[8];
  for (int i = 0; i < 8; ++i) {
    e[i] = menu_settings[i].load();
    QV_FUZZ_CHECK(e[i] >= 0 && e[i] <= kMenuItemMax[i]);
    int32_t expected = before[i];
    if (taken) {
      const auto v = static_cast<int32_t>(le32(file.data() + 16 + 4 * i));
      expected = v >= 0 && v <= kMenuItemMax[i] ? v : kMenuDefaults[i];
    }
    QV_FUZZ_CHECK(e[i] == expected);
  }

  QV_FUZZ_CHECK(get_screen_layout() == e[0]);
  QV_FUZZ_CHECK(get_orientation() == e[1]);
  const int32_t orientation = extraction_orientation.load();
  QV_FUZZ_CHECK(orientation >= 0 && orientation <= 3);
  QV_FUZZ_CHECK(get_integer_scale_menu_value() == e[2]);
  QV_FUZZ_CHECK(get_filter_mode() == e[5]);
  // Generation 2 and older boards run only the 30-frame RGB565 capture.
  const bool full_board = generation > 2;
  QV_FUZZ_CHECK(g_app.high_frame_rate.load() == (full_board && e[3] != 0 ? 1 : 0));
  QV_FUZZ_CHECK(g_app.show_fps.load() == (e[4] != 0 ? 1 : 0));
  QV_FUZZ_CHECK(colour_mode.load() == (full_board && e[6] != 0 ? 3 : 1));
  QV_FUZZ_CHECK(audio_output.load() == e[7]);

  QV_FUZZ_CHECK(qvfuzz::take_stdout().empty());
  return 0;
}
