// Settings file: 64 bytes, sixteen little-endian 32-bit words, in the folder
// that was current at start-up. Loading accepts a file only when it is whole,
// carries the format marker and was written on this Pi (same CPU serial).
// Saving writes a temporary file beside it and renames it over the old one,
// so a crash or a full disk never leaves a damaged settings file behind; a
// save that fails says why in one line. Only a regular file is ever read.
#include "app/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controls/menu.h"
#include "core/app_state.h"
#include "core/menu_settings.h"
#include "core/options.h"
#include "display/layout.h"

namespace {

constexpr uint32_t kFormatMarker = 100;
constexpr size_t kPathSize = kStartDirSize + sizeof(kSettingsFileName) + 16;

// The file keeps the first kPersistedItems rows of the settings table.
constexpr bool persisted_rows_first() {
  for (int i = 0; i < kMenuItems; ++i) {
    if (kMenuSettings[i].persisted != (i < kPersistedItems)) return false;
  }
  return true;
}
static_assert(persisted_rows_first());

// Entries 0..7 as last read from or written to the file; a save writes only
// when the live settings differ from it. Main (load) and the input or GPIO
// thread (menu exit item) use it.
std::atomic<int32_t> g_saved_copy[kPersistedItems] = {kMenuDefaults[0], kMenuDefaults[1], kMenuDefaults[2],
                                                      kMenuDefaults[3], kMenuDefaults[4], kMenuDefaults[5],
                                                      kMenuDefaults[6], kMenuDefaults[7]};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The file by its absolute path under start_dir, so a change of the working
// directory by any thread cannot redirect it. False when start_dir is unknown
// (getcwd failed) or the path does not fit.
bool settings_path(const char* suffix, char* path) {
  if (start_dir[0] != '/') return false;
  const int n = snprintf(path, kPathSize, "%s%s%s%s", start_dir,
                         start_dir[strlen(start_dir) - 1] == '/' ? "" : "/", kSettingsFileName, suffix);
  return n > 0 && static_cast<size_t>(n) < kPathSize;
}

// Reads up to 64 bytes of a regular file; returns how many arrived. Anything
// else in the file's place (a FIFO, a terminal, a device, or a link to one)
// counts as no file: opening or reading it could block the start-up for
// good. The open itself does not block either, so a FIFO put there between
// the check and the open is turned away by the second check.
size_t read_file(const char* path, uint8_t* bytes) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  Fd file;
  file.fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file.fd < 0) return 0;
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  size_t got = 0;
  while (got < kSettingsFileBytes) {
    const ssize_t n = read(file.fd, bytes + got, kSettingsFileBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

void read_settings_file() {
  char path[kPathSize];
  if (!settings_path("", path)) return;
  uint8_t bytes[kSettingsFileBytes];
  if (read_file(path, bytes) != kSettingsFileBytes) return;
  if (get_le32(bytes) != kFormatMarker || get_le32(bytes + 12) != cpu_serial.load()) return;
  for (int i = 0; i < kPersistedItems; ++i) {
    // A value outside the item's range (a damaged or hand-edited file) is
    // replaced by the item's built-in value here, so the display tables, the
    // audio destinations and the menu never see it.
    const auto value = static_cast<int32_t>(get_le32(bytes + 16 + 4 * i));
    menu_settings[i] = value >= 0 && value <= kMenuItemMax[i] ? value : kMenuDefaults[i];
  }
}

bool write_all(int fd, const uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;  // a write that stores nothing: no room
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A save that stores nothing says why, in one line: the menu closes as after
// any save, and the user would otherwise believe the settings kept. No path:
// the start folder is unknown (its name did not fit at start-up).
void report_save_failure(const char* path, int error) {
  if (path) {
    fprintf(stderr, "ERR: settings not saved to %s: %s\n", path, strerror(error));
  } else {
    fputs("ERR: settings not saved: start folder unknown\n", stderr);
  }
}

// Writes the bytes to a fresh temporary file in the same folder and renames
// it over the settings file; rename within one file system replaces the old
// file atomically, so readers see either the old or the new 64 bytes.
// Reports a failure itself.
bool replace_file(const uint8_t* bytes) {
  char path[kPathSize];
  char temp[kPathSize];
  if (start_dir[0] != '/') {
    report_save_failure(nullptr, 0);
    return false;
  }
  if (!settings_path("", path) || !settings_path(".XXXXXX", temp)) {
    report_save_failure(start_dir, ENAMETOOLONG);
    return false;
  }
  Fd file;
  file.fd = mkostemp(temp, O_CLOEXEC);
  if (file.fd < 0) {
    report_save_failure(path, errno);
    return false;
  }
  bool stored =
      fchmod(file.fd, 0644) == 0 && write_all(file.fd, bytes, kSettingsFileBytes) && fsync(file.fd) == 0;
  int error = errno;
  if (close(file.fd) != 0 && stored) {
    stored = false;
    error = errno;
  }
  file.fd = -1;
  if (stored && rename(temp, path) != 0) {
    stored = false;
    error = errno;
  }
  if (!stored) {
    unlink(temp);
    report_save_failure(path, error);
  }
  return stored;
}

}  // namespace

void settings_load(bool allow_file) {
  if (allow_file) read_settings_file();
  int32_t e[kPersistedItems];
  for (int i = 0; i < kPersistedItems; ++i) e[i] = menu_settings[i].load();
  // Each entry in the file's order, applied as its kind says; no capture
  // rate change and no audio switch yet, since nothing runs.
  for (int i = 0; i < kPersistedItems; ++i) {
    switch (kMenuSettings[i].kind) {
      case SettingKind::screen_layout: set_screen_layout(e[i]); break;
      case SettingKind::orientation: set_orientation(e[i]); break;
      case SettingKind::integer_scale: set_integer_scale(e[i]); break;
      case SettingKind::frame_rate: g_app.high_frame_rate = e[i] != 0 ? 1 : 0; break;
      case SettingKind::fps_display: g_app.show_fps = e[i] != 0 ? 1 : 0; break;
      case SettingKind::texture_filter: set_filter_mode(e[i]); break;
      case SettingKind::colour_mode: colour_mode = colour_mode_of(e[i]); break;
      case SettingKind::audio_output: audio_output = e[i]; break;
      case SettingKind::exit: break;
    }
  }
  // Generation 2 and older boards run only the 30-frame RGB565 capture; the
  // entries keep what the file said.
  if (g_app.board_generation.load() <= 2) {
    g_app.high_frame_rate = 0;
    colour_mode = 1;
  }
  for (int i = 0; i < kPersistedItems; ++i) g_saved_copy[i] = e[i];
}

// Input or GPIO thread (menu exit item).
void settings_save() {
  settings_snapshot();
  int32_t e[kPersistedItems];
  bool same = true;
  for (int i = 0; i < kPersistedItems; ++i) {
    e[i] = menu_settings[i].load();
    if (e[i] != g_saved_copy[i].load()) same = false;
  }
  if (same) return;
  uint8_t bytes[kSettingsFileBytes] = {};
  put_le32(bytes, kFormatMarker);
  put_le32(bytes + 4, 0);
  put_le32(bytes + 8, static_cast<uint32_t>(g_app.board_generation.load()));
  put_le32(bytes + 12, cpu_serial.load());
  for (int i = 0; i < kPersistedItems; ++i) put_le32(bytes + 16 + 4 * i, static_cast<uint32_t>(e[i]));
  // The saved copy follows the file only once the file really holds these
  // values, so a failed write is tried again at the next save.
  if (!replace_file(bytes)) return;
  for (int i = 0; i < kPersistedItems; ++i) g_saved_copy[i] = e[i];
}
