// Keyboard discovery from device-list fixtures, and the input thread's key
// handling in device mode (a pipe carrying the kernel's own event records)
// and terminal mode (a pseudo-terminal).
#include <fcntl.h>
#include <linux/input.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controls/keyboard.h"
#include "controls_state.h"
#include "tests/support/temp_dir.h"

namespace {

using ctltest::Observed;

// --- Discovery -------------------------------------------------------------

struct ListCase {
  const char* name;
  const char* list;       // nullptr: no list file
  const char* want_path;  // nullptr: not found
  // The whole of standard output, compared byte for byte, so the space before the newline in the
  // success message counts. It stays empty when the list cannot be opened, because that error goes
  // to standard error.
  const char* want_out;
};

// A device block whose handlers include an event number but no "kbd", so its event2 must never be
// reported. filler() also repeats it to build long lists, which is why it ends in the blank line
// that separates blocks.
const char kMouse[] =
    "I: Bus=0011 Vendor=0002 Product=0013 Version=0006\n"
    "N: Name=\"PS/2 Mouse\"\n"
    "H: Handlers=mouse0 event2 \n\n";

// The number must come from the first line that names "kbd", and from that line alone. In
// first_keyboard_after_a_mouse, event2 is passed over for want of "kbd", event5 is taken, and
// event7 is never reached. In event_only_on_next_line the keyboard line has no event, and event3
// below it belongs to the mouse, so the result is not found. Digits are read as a whole: event12
// must not end up as event1.
const ListCase kLists[] = {
    {"no_list", nullptr, nullptr, ""},
    {"no_keyboard_line", kMouse, nullptr, "keyboard device not found\n"},
    {"event12_taken_whole", "N: Name=\"USB Keyboard\"\nH: Handlers=sysrq kbd leds event12 \nB: EV=120013\n",
     "/dev/input/event12", "keybord device= /dev/input/event12 \n"},
    {"first_keyboard_after_a_mouse",
     "N: Name=\"PS/2 Mouse\"\nH: Handlers=mouse0 event2 \n\nH: Handlers=sysrq kbd event5 \n\n"
     "H: Handlers=sysrq kbd event7 \n",
     "/dev/input/event5", "keybord device= /dev/input/event5 \n"},
    {"no_digit", "H: Handlers=sysrq kbd eventX \n", nullptr, "keyboard device not found\n"},
    {"event_only_on_next_line", "H: Handlers=sysrq kbd leds\nH: Handlers=mouse0 event3 \n", nullptr,
     "keyboard device not found\n"},
    {"event_at_end_without_digit", "H: Handlers=sysrq kbd event", nullptr, "keyboard device not found\n"},
    {"absurd_event_number", "H: Handlers=sysrq kbd event12345678901234567890\n", nullptr,
     "keyboard device not found\n"},
};

class KeyboardDiscovery : public testing::TestWithParam<ListCase> {};

TEST_P(KeyboardDiscovery, FindsTheEventDevice) {
  const ListCase& c = GetParam();
  qvtest::TempDir dir;
  // Without a list nothing is written, so the path passed below names a file that does not exist
  // in the fresh directory.
  if (c.list) dir.write("devices", c.list);
  char path[64] = "unchanged";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int found = keyboard_device_path(dir.file("devices").c_str(), path, sizeof(path));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, c.want_path ? 1 : 0);
  if (c.want_path) {
    EXPECT_STREQ(path, c.want_path);
  }
  EXPECT_EQ(out, c.want_out);
  if (!c.list) {
    // rfind with position 0 can match only at the start, which makes this a prefix test. The text
    // after the prefix is left open and printed if the check fails.
    EXPECT_EQ(err.rfind("ERR: input list: ", 0), 0u) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Keyboard, KeyboardDiscovery, testing::ValuesIn(kLists),
                         [](const testing::TestParamInfo<ListCase>& p) { return p.param.name; });

// Lists of a machine with many input devices: the whole list is read, and a
// number that runs up to the end of what was read is never taken (it may
// have been cut there).
struct LongListCase {
  const char* name;
  std::string list;
  const char* want_path;  // nullptr: not found
};

// Mouse blocks and one padding line, exactly `size` bytes, no keyboard.
std::string filler(size_t size) {
  // Mouse blocks of 99 bytes are added while at least 16 bytes stay free for the padding line,
  // which needs 9 for its prefix and newline. For size 500 that gives four blocks (396 bytes), the
  // 8-byte prefix, 95 letters and the newline. A size below 9 would make the unsigned subtraction
  // below wrap around.
  std::string text;
  while (text.size() + sizeof(kMouse) - 1 + 16 <= size) text += kMouse;
  text += "P: Phys=";
  // The size is read after the prefix was appended, and the 1 keeps room for the newline, so the
  // result is exactly the requested length.
  text += std::string(size - text.size() - 1, 'p');
  text += '\n';
  return text;
}

// It stops in the middle of "event12": the case below adds "2 \n" after it. It is 33 bytes long,
// so filler(3935) before it puts the cut exactly at byte 3968. It must stay defined above
// kLongLists, whose initialiser uses it, since globals in one source file are initialised in
// order.
const std::string kCutHandler = "H: Handlers=sysrq kbd leds event1";

const LongListCase kLongLists[] = {
    // The old read size of 3968 bytes ends right after "event1".
    {"event12_across_the_first_3968_bytes", filler(3968 - kCutHandler.size()) + kCutHandler + "2 \n",
     "/dev/input/event12"},
    {"keyboard_after_the_first_3968_bytes", filler(3968) + "H: Handlers=sysrq kbd event4\n",
     "/dev/input/event4"},
    {"keyboard_after_a_hundred_kilobytes", filler(100000) + "H: Handlers=sysrq kbd leds event37 \n",
     "/dev/input/event37"},
    {"number_at_the_end_of_the_list", filler(500) + "H: Handlers=sysrq kbd event4", nullptr},
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it the struct would be shown as raw bytes; the case name is enough and keeps the long list out
// of the output.
void PrintTo(const LongListCase& c, std::ostream* os) { *os << c.name; }

class KeyboardLongList : public testing::TestWithParam<LongListCase> {};

TEST_P(KeyboardLongList, ReadsTheWholeListAndNoCutNumber) {
  const LongListCase& c = GetParam();
  // With a single "kbd" in the list, a path that is found can only come from the intended line,
  // and a wrong number can only come from reading that line badly.
  ASSERT_EQ(c.list.find("kbd"), c.list.rfind("kbd"));  // one keyboard line
  qvtest::TempDir dir;
  dir.write("devices", c.list);
  char path[64] = "unchanged";
  testing::internal::CaptureStdout();
  const int found = keyboard_device_path(dir.file("devices").c_str(), path, sizeof(path));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(found, c.want_path ? 1 : 0);
  if (c.want_path) {
    EXPECT_STREQ(path, c.want_path);
    EXPECT_EQ(out, std::string("keybord device= ") + c.want_path + " \n");
  } else {
    // Here the number touches the end of the data, so "event4" is refused although it is complete
    // in the file: the reader cannot tell it from the start of a longer number.
    EXPECT_EQ(out, "keyboard device not found\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Keyboard, KeyboardLongList, testing::ValuesIn(kLongLists),
                         [](const testing::TestParamInfo<LongListCase>& p) { return p.param.name; });

TEST(Keyboard, NoDeviceFileMeansNoKeyboard) {
  qvtest::TempDir dir;
  dir.write("devices", "H: Handlers=sysrq kbd event987654\n");
  testing::internal::CaptureStdout();
  // The list names a keyboard, but its number is far above what a machine is expected to have
  // under /dev/input. The result must then be 0, the value for no keyboard.
  EXPECT_EQ(find_keyboard(dir.file("devices").c_str()), 0);
  // The text is thrown away, but the capture has to be ended: GoogleTest allows only one capture
  // of standard output at a time, and a later test starts its own.
  testing::internal::GetCapturedStdout();
}

// --- The input thread --------------------------------------------------------

void wait_until_running() {
  // Up to 5000 sleeps of one millisecond, so a thread that never starts fails the test after about
  // five seconds instead of blocking it.
  for (int i = 0; i < 5000 && !g_app.input_running.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(g_app.input_running.load(), 1);
}

// An event without its timestamp, so the tables do not depend on the size of the kernel's record.
// DeviceMode copies these fields into real input_event records.
struct Ev {
  uint16_t type, code;
  int32_t value;
};

Ev press(uint16_t code) { return {EV_KEY, code, 1}; }
Ev release(uint16_t code) { return {EV_KEY, code, 0}; }
// In the kernel's key events the value is 1 for a press, 0 for a release and 2 for auto-repeat.
// The three helpers differ only in that.
Ev repeat(uint16_t code) { return {EV_KEY, code, 2}; }

// Base state: menu closed at item 4, layout 1, orientation 0, scaling menu
// value 0, filter 2, 30 frames, no fps display.
constexpr Observed kBase{0, 4, 0, 1, 0, 0, 2, 0, 0};

// The state comes in by value, so kBase itself is never changed and calls can be nested.
// with(kBase, &Observed::layout, 2) is the base state with one layout step taken.
Observed with(Observed o, int32_t Observed::*field, int32_t v) {
  o.*field = v;
  return o;
}

Observed menu_at(int32_t item) {
  Observed o = kBase;
  o.open = 1;
  o.item = item;
  return o;
}

// Compares field by field, so that a failure names the setting that differs and the remaining ones
// are still checked.
void expect_state(const Observed& got, const Observed& want) {
  EXPECT_EQ(got.open, want.open);
  EXPECT_EQ(got.item, want.item);
  EXPECT_EQ(got.layout, want.layout);
  EXPECT_EQ(got.orientation, want.orientation);
  EXPECT_EQ(got.scale_menu, want.scale_menu);
  EXPECT_EQ(got.filter, want.filter);
  EXPECT_EQ(got.hfr, want.hfr);
  EXPECT_EQ(got.show_fps, want.show_fps);
}

struct DeviceCase {
  const char* name;
  std::vector<Ev> events;
  Observed want;
};

// Each case starts from the base state. Left in the menu gives layout 3 because Z opens item 0
// with value 0, not with the live layout 1, and one step down wraps to 3. In the case with Ctrl
// and A, Ctrl itself is never released, yet Esc must act as a plain key after A has gone down and
// up. In ctrl_esc_quits_at_once the final Z must stay unhandled, or the menu would be open at item
// 0.
const DeviceCase kDeviceCases[] = {
    {"esc_reopens_menu", {press(KEY_ESC)}, menu_at(4)},
    {"z_opens_at_item0", {press(KEY_Z)}, menu_at(0)},
    {"down_opens_at_item0", {press(KEY_DOWN)}, menu_at(0)},
    {"up_opens_at_exit_item", {press(KEY_UP)}, menu_at(8)},
    {"x_steps_layout", {press(KEY_X)}, with(kBase, &Observed::layout, 2)},
    {"right_steps_layout", {press(KEY_RIGHT)}, with(kBase, &Observed::layout, 2)},
    {"enter_steps_orientation", {press(KEY_ENTER)}, with(kBase, &Observed::orientation, 1)},
    {"c_steps_orientation", {press(KEY_C)}, with(kBase, &Observed::orientation, 1)},
    {"left_closed_nothing", {press(KEY_LEFT)}, kBase},
    {"hot1_layout", {press(KEY_1)}, with(kBase, &Observed::layout, 2)},
    {"hot2_orientation", {press(KEY_2)}, with(kBase, &Observed::orientation, 1)},
    {"hot3_scaling", {press(KEY_3)}, with(kBase, &Observed::scale_menu, 1)},
    {"hot4_frame_rate", {press(KEY_4)}, with(kBase, &Observed::hfr, 1)},
    {"hot5_fps", {press(KEY_5)}, with(kBase, &Observed::show_fps, 1)},
    {"hot6_filter", {press(KEY_6)}, with(kBase, &Observed::filter, 0)},
    {"unmapped_key_nothing", {press(KEY_Q), press(KEY_7)}, kBase},
    {"left_in_menu_steps_value", {press(KEY_Z), press(KEY_LEFT)}, with(menu_at(0), &Observed::layout, 3)},
    {"auto_repeat_ignored",
     {press(KEY_Z), repeat(KEY_Z), repeat(KEY_Z), repeat(KEY_Z), release(KEY_Z)},
     menu_at(0)},
    {"number_keys_ignored_with_menu_open", {press(KEY_Z), press(KEY_1), press(KEY_5)}, menu_at(0)},
    {"ctrl_then_release_makes_esc_plain",
     {press(KEY_LEFTCTRL), press(KEY_A), release(KEY_A), press(KEY_ESC)},
     menu_at(4)},
    {"ctrl_esc_quits_at_once", {press(KEY_LEFTCTRL), press(KEY_ESC), press(KEY_Z)}, kBase},
    {"other_event_types_ignored", {{EV_MSC, KEY_Z, 1}, {EV_REL, KEY_X, 1}}, kBase},
};

class DeviceMode : public testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceMode, ActsOnPresses) {
  const DeviceCase& c = GetParam();
  ctltest::reset_state();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // A copy, because the quitting keys are added to it and the table is const.
  std::vector<Ev> events = c.events;
  // Ctrl+Esc ends the run without touching the menu.
  events.push_back(press(KEY_LEFTCTRL));
  events.push_back(press(KEY_ESC));
  std::string bytes;
  for (const Ev& e : events) {
    // Zeroed first, so the timestamp and any padding have defined bytes before the record is
    // copied out raw.
    input_event ev{};  // the record this host's kernel delivers
    ev.type = e.type;
    ev.code = e.code;
    ev.value = e.value;
    bytes.append(reinterpret_cast<const char*>(&ev), sizeof(ev));
  }
  // Set by hand, as no such threads run here. They let the check after the join show that Ctrl+Esc
  // clears the flags of the whole program and not just the input thread's own.
  g_app.audio_running = g_app.render_running = g_app.capture_running = 1;
  testing::internal::CaptureStdout();
  // The second argument selects device mode here; the terminal tests pass 0. Capturing starts
  // before the thread does, so no printed key code is missed.
  std::thread input([&] { input_thread_on(fds[0], 1); });
  wait_until_running();
  // Read before any event is written. Once the quitting keys are in the pipe the thread may end at
  // any moment and set this back to 0.
  const int keyboard_fd_seen = g_app.keyboard_fd.load();
  // The longest case is seven records, 168 bytes in a 64-bit process, which fits in an empty pipe,
  // so one write takes everything without blocking.
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  input.join();
  const std::string out = testing::internal::GetCapturedStdout();
  // Only the write end is closed here, since in device mode the thread closes the descriptor it
  // was given.
  close(fds[1]);
  expect_state(ctltest::observe(), c.want);
  EXPECT_EQ(keyboard_fd_seen, fds[0]);
  EXPECT_EQ(g_app.keyboard_fd.load(), 0);
  EXPECT_EQ(g_app.input_running.load(), 0);
  EXPECT_EQ(g_app.audio_running.load() | g_app.render_running.load() | g_app.capture_running.load(), 0);
  // 0x1D is 29, KEY_LEFTCTRL, followed by the value 1 of a press. The keys added above put that
  // press into every run, so this holds for each case, even one with no Ctrl of its own.
  EXPECT_NE(out.find("0000001D\n00000001\n"), std::string::npos) << "each press prints its code";
}

INSTANTIATE_TEST_SUITE_P(Keyboard, DeviceMode, testing::ValuesIn(kDeviceCases),
                         [](const testing::TestParamInfo<DeviceCase>& p) { return p.param.name; });

TEST(Keyboard, DeviceModeEndsWhenTheRunFlagIsCleared) {
  ctltest::reset_state();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread input([&] { input_thread_on(fds[0], 1); });
  wait_until_running();
  // No event is ever written, so the thread has to notice the cleared flag while it waits for
  // input. If it blocked in a read, the join would never return.
  g_app.input_running = 0;
  input.join();
  // The thread closed its end: the write end now sees no reader.
  signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a pipe without a reader returns -1; by default the signal
  // would end the whole test program.
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  close(fds[1]);
}

// A pseudo-terminal standing in for the console; the thread reads its slave.
struct Pty {
  // -1 marks a descriptor that was never opened. The destructor then skips it, and the test sees a
  // failed setup from a negative slave.
  int master = -1, slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can be opened only after access is granted and the pair unlocked, so the calls
    // must keep this order. O_NOCTTY keeps the pair from becoming the controlling terminal of the
    // test program.
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
      slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

struct TerminalCase {
  const char* name;
  const char* bytes;
  Observed want;  // after the run, which closes an open menu as it quits
};

// Closing the menu keeps the item it was on, so the item still shows where a case had moved to.
Observed closed_at(int32_t item) {
  Observed o = kBase;
  o.item = item;
  return o;
}

// menu_navigation opens at item 0, goes down to 1 and 2, back up to 1, and steps orientation from
// 0 to 1. After an unknown sequence the following x still counts, while a lone Esc takes the x
// with it. The literal with "1" on its own line is split on purpose: joined, the 1 would be read
// as another digit of the hexadecimal escape.
const TerminalCase kTerminalCases[] = {
    {"z_opens_at_item0", "z", closed_at(0)},
    {"cursor_up_opens_at_exit_item", "\x1b[A", closed_at(8)},
    {"cursor_down_opens_at_item0", "\x1b[B", closed_at(0)},
    {"cursor_right_steps_layout", "\x1b[C", with(kBase, &Observed::layout, 2)},
    {"cursor_left_closed_nothing", "\x1b[D", kBase},
    {"x_steps_layout", "x", with(kBase, &Observed::layout, 2)},
    {"c_steps_orientation", "c", with(kBase, &Observed::orientation, 1)},
    {"line_feed_steps_orientation", "\n", with(kBase, &Observed::orientation, 1)},
    {"hot1_layout", "1", with(kBase, &Observed::layout, 2)},
    {"hot2_orientation", "2", with(kBase, &Observed::orientation, 1)},
    {"hot3_scaling", "3", with(kBase, &Observed::scale_menu, 1)},
    {"hot4_frame_rate", "4", with(kBase, &Observed::hfr, 1)},
    {"hot5_fps", "5", with(kBase, &Observed::show_fps, 1)},
    {"hot6_filter", "6", with(kBase, &Observed::filter, 0)},
    {"unmapped_bytes_nothing", "q7 Z", kBase},
    {"number_keys_ignored_with_menu_open", "z15", closed_at(0)},
    {"menu_navigation", "z\x1b[B\x1b[B\x1b[A\x1b[C", with(closed_at(1), &Observed::orientation, 1)},
    {"lone_esc_swallows_next_key", "\x1bx", kBase},
    {"unknown_sequence_dropped", "\x1b[Qx", with(kBase, &Observed::layout, 2)},
    {"esc_esc_with_menu_open_only_closes",
     "z\x1b\x1b"
     "1",
     with(closed_at(0), &Observed::layout, 2)},
    {"esc_esc_with_menu_closed_quits", "\x1b\x1bx", kBase},
};

class TerminalMode : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalMode, ActsOnBytes) {
  const TerminalCase& c = GetParam();
  ctltest::reset_state();
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // The terminal has to start in line mode, or finding it switched off later would prove nothing
  // about the thread.
  ASSERT_TRUE(before.c_lflag & ICANON);
  std::thread input([&] { input_thread_on(pty.slave, 0); });
  wait_until_running();
  termios during{};
  // This needs the thread to change the settings before it raises its running flag. The bytes
  // below rely on it too: in line mode they would be held back until a newline.
  tcgetattr(pty.slave, &during);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(during.c_lflag & ISIG, before.c_lflag & ISIG) << "Ctrl+C must still raise SIGINT";
  // Esc Esc twice: the first closes a menu left open, the second quits.
  const std::string bytes = std::string(c.bytes) + "\x1b\x1b\x1b\x1b";
  // What is written to the master arrives as typed input on the slave.
  ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  input.join();
  expect_state(ctltest::observe(), c.want);
  EXPECT_EQ(g_app.input_running.load(), 1) << "the terminal quit leaves the run flag alone";
  termios after{};
  // The slave is still open after the join, so terminal mode leaves its descriptor to the caller,
  // unlike device mode.
  tcgetattr(pty.slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "terminal settings restored";
  // Cleared here because quitting from the terminal did not do so.
  g_app.input_running = 0;
}

INSTANTIATE_TEST_SUITE_P(Keyboard, TerminalMode, testing::ValuesIn(kTerminalCases),
                         [](const testing::TestParamInfo<TerminalCase>& p) { return p.param.name; });

TEST(Keyboard, TerminalAtEndOfFileStillEndsOnTheRunFlag) {
  ctltest::reset_state();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[1]);  // end of file: select reports the read end readable forever
  // A pipe is no terminal, so its settings can be neither read nor changed; the thread must still
  // start and run.
  std::thread input([&] { input_thread_on(fds[0], 0); });
  wait_until_running();
  // Gives the thread time to meet the end of file repeatedly before the flag is cleared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_app.input_running = 0;
  input.join();
  close(fds[0]);
  // Getting here is the result: a thread stuck at the end of the file would hang in the join.
  SUCCEED();
}

}  // namespace
