// The input thread: reads a keyboard either as a grabbed Linux event device
// or, when none is found, as bytes from the terminal of standard input, and
// turns keys into menu keys, hot keys and the two quit combinations.
#include "controls/keyboard.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "capture/recording.h"
#include "controls/menu.h"
#include "core/app_state.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "display/screenshot.h"

namespace {

constexpr char kDeviceList[] = "/proc/bus/input/devices";
constexpr char kEventPrefix[] = "/dev/input/event";
constexpr char kSearchKey[] = "H: Handlers=sysrq kbd";
// The device list is read whole: a Pi with several input devices lists more
// than any one page, and the keyboard may come late. The bound only keeps a
// runaway file from filling memory.
constexpr size_t kListChunk = 4096;
constexpr size_t kListLimit = 1 << 20;
constexpr long kPollUs = 33333;
// An event number longer than this is not a real device.
constexpr size_t kMaxEventDigits = 6;

struct FdOwner {
  int fd;
  ~FdOwner() {
    if (fd >= 0) close(fd);
  }
};

// Waits up to one poll period for fd to become readable.
bool wait_readable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{0, kPollUs};
  return select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
}

// A descriptor at end of file or in error stays readable for select, so the
// loop would spin at real-time priority (standard input on /dev/null, an
// unplugged keyboard). The rest of the poll period is waited out instead.
void pause_after_dead_read() { sleep_for_ns(int64_t{kPollUs} * 1000); }

bool menu_closed() { return g_app.menu_open.load() == 0; }

struct DeviceState {
  bool ctrl_held = false;
};

// Returns false when the thread is to end at once.
bool device_press(DeviceState& st, uint16_t code) {
  printf("%08X\n", code);
  switch (code) {
    case KEY_ESC:
      if (st.ctrl_held) {
        end_run_on_quit();
        return false;
      }
      menu_key(0);
      break;
    case KEY_1:
    case KEY_2:
    case KEY_3:
    case KEY_4:
    case KEY_5:
    case KEY_6:
      if (menu_closed()) hot_key(code - KEY_1 + 1);
      break;
    case KEY_P:
      if (menu_closed()) screenshot_request();
      break;
    case KEY_R:
      if (menu_closed()) recording_toggle();
      break;
    case KEY_ENTER:
    case KEY_C: menu_key(5); break;
    case KEY_LEFTCTRL: st.ctrl_held = true; break;
    case KEY_Z:
    case KEY_DOWN: menu_key(2); break;
    case KEY_X:
    case KEY_RIGHT: menu_key(6); break;
    case KEY_UP: menu_key(8); break;
    case KEY_LEFT: menu_key(4); break;
    default: break;
  }
  return true;
}

// Returns false when the thread is to end at once.
bool device_pass(int fd, DeviceState& st) {
  // The kernel delivers whole records of its own struct input_event (16 bytes
  // on a 32-bit kernel, 24 on a 64-bit one); anything else is skipped.
  input_event ev;
  const ssize_t n = read(fd, &ev, sizeof(ev));
  if (n != static_cast<ssize_t>(sizeof(ev))) {
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) pause_after_dead_read();
    return true;
  }
  if (ev.type != EV_KEY) return true;
  if (ev.value == 1) return device_press(st, ev.code);
  // Any release, not only Ctrl's, ends the Ctrl combination.
  if (ev.value == 0) st.ctrl_held = false;
  return true;  // 2: auto-repeat, ignored
}

struct TerminalState {
  bool esc_seen = false;
  bool csi_seen = false;
};

// Returns false when the thread is to end at once.
bool terminal_byte(TerminalState& st, unsigned char c) {
  if (!st.esc_seen) {
    switch (c) {
      case 0x1B: st.esc_seen = true; break;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
        if (menu_closed()) hot_key(c - '0');
        break;
      case 'p':
        if (menu_closed()) screenshot_request();
        break;
      case 'r':
        if (menu_closed()) recording_toggle();
        break;
      case '\n':
      case 'c': menu_key(5); break;
      case 'z': menu_key(2); break;
      case 'x': menu_key(6); break;
      default: break;
    }
    return true;
  }
  if (c == 0x1B) {
    // Esc Esc: quits with the menu closed, else only closes the menu.
    if (menu_closed()) return false;
    menu_key(0);
    st.esc_seen = false;
    st.csi_seen = false;
    return true;
  }
  if (!st.csi_seen) {
    if (c == '[') {
      st.csi_seen = true;
    } else {
      st.esc_seen = false;  // a lone Esc swallows the next key
    }
    return true;
  }
  // ESC [ A..D: the terminal's cursor keys.
  if (c == 'A') menu_key(8);
  if (c == 'B') menu_key(2);
  if (c == 'C') menu_key(6);
  if (c == 'D') menu_key(4);
  st.esc_seen = false;
  st.csi_seen = false;
  return true;
}

bool terminal_pass(int fd, TerminalState& st) {
  unsigned char c;
  const ssize_t n = read(fd, &c, 1);
  if (n != 1) {
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) pause_after_dead_read();
    return true;
  }
  return terminal_byte(st, c);
}

// Reads the device list up to its end (or the bound). False when it cannot
// be opened, with errno kept for the report.
bool read_device_list(const char* list_path, std::string* list) {
  FdOwner file{open(list_path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return false;
  char chunk[kListChunk];
  while (list->size() < kListLimit) {
    const ssize_t n = read(file.fd, chunk, std::min(sizeof(chunk), kListLimit - list->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of the list, or an error: what was read counts
    list->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int keyboard_device_path(const char* list_path, char* path, size_t size) {
  std::string list;
  if (!read_device_list(list_path, &list)) {
    perror("ERR: input list");
    return 0;
  }
  const std::string_view text(list);
  const size_t key = text.find(kSearchKey);
  if (key == std::string_view::npos) {
    puts("keyboard device not found");
    return 0;
  }
  const size_t line_end = std::min(text.find('\n', key), text.size());
  const std::string_view line = text.substr(key, line_end - key);
  const size_t event = line.find("event");
  // The number after "event" is taken whole: event12 is device 12.
  const size_t digits = event == std::string_view::npos ? line.size() : event + strlen("event");
  size_t count = 0;
  while (digits + count < line.size() && line[digits + count] >= '0' && line[digits + count] <= '9') ++count;
  // A number that runs up to the end of what was read may have been cut
  // there (event12 read as event1); only a number followed by something
  // else is whole.
  const bool cut = key + digits + count == text.size();
  if (count == 0 || cut || count > kMaxEventDigits || sizeof(kEventPrefix) + count > size) {
    puts("keyboard device not found");
    return 0;
  }
  memcpy(path, kEventPrefix, sizeof(kEventPrefix) - 1);
  memcpy(path + sizeof(kEventPrefix) - 1, line.data() + digits, count);
  path[sizeof(kEventPrefix) - 1 + count] = '\0';
  printf("keybord device= %s \n", path);
  return 1;
}

int find_keyboard(const char* list_path) {
  char path[sizeof(kEventPrefix) + kMaxEventDigits];
  if (!keyboard_device_path(list_path, path, sizeof(path))) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (fd == 0) {
    // 0 means "no device" to every reader of keyboard_fd; keep the device
    // on another number (standard input was closed).
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved < 0 ? 0 : moved;
  }
  return fd;
}

int input_thread_on(int fd, int device_mode) {
  termios saved{};
  bool restore = false;
  if (device_mode) {
    g_app.keyboard_fd = fd;
    // Exclusive grab: the keys reach neither the console nor other programs.
    ioctl(fd, EVIOCGRAB, 1);
  } else if (tcgetattr(fd, &saved) == 0) {
    // Only line editing and echo go; signal keys stay, so Ctrl+C still
    // raises SIGINT.
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(fd, TCSANOW, &raw);
    restore = true;
  }
  DeviceState dev;
  TerminalState term;
  if (raise_run_flag(g_app.input_running)) {
    while (g_app.input_running.load()) {
      if (!wait_readable(fd)) continue;
      const bool go_on = device_mode ? device_pass(fd, dev) : terminal_pass(fd, term);
      if (!go_on) break;
    }
  }
  if (device_mode) {
    ioctl(fd, EVIOCGRAB, 0);
    close(fd);
    g_app.keyboard_fd = 0;
  } else if (restore) {
    tcsetattr(fd, TCSANOW, &saved);
  }
  end_run_after_input();
  return 1;
}

// Thread entry.
int input_thread() {
  const int fd = find_keyboard(kDeviceList);
  if (fd > 0) return input_thread_on(fd, 1);
  return input_thread_on(STDIN_FILENO, 0);
}
