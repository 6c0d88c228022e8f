// quillon_kernel_guest: runs inside the kernel lane's virtual machine, as
// PID 1's child, statically linked. It drives the simulated board (served
// over usbredir by quillon_simboard) with the viewer's own code through the
// kernel's real usbfs, seam at its default: the firmware boot and the
// re-enumeration, the device record, the FPGA configuration, streaming with
// the capture loop in each capture mode and rate code, a stalled board
// stopped from another thread, and a disconnect mid-stream.
//
// Output (serial console): one "ok - ..." or "FAIL - ..." line per check,
// the library's own messages prefixed with "  | ", notes, and the closing
// line "kernel: N passed, M failed".
//
// Test requests: vendor requests 0xF1-0xFC on endpoint 0 reach the
// simulator's knobs and counters (see sim/usbredir/redir_board.h); a real
// board would stall them.
#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_loop.h"
#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "capture/extract.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/stream_format.h"
#include "include/capusb.h"

#include "tests/kernel/guest_check.h"

namespace {

using guest::check;
using guest::g_failed;
using guest::g_passed;
using guest::say;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Collects what the library and the capture loop print on stdout and
// stderr between start() and stop(), and echoes it to the console.
class OutputCapture {
 public:
  void start() {
    fflush(stdout);
    fflush(stderr);
    file_ = open("/tmp/guest-output", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    dup2(file_, 1);
    dup2(file_, 2);
  }
  std::string stop() {
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    std::string text;
    char buffer[4096];
    lseek(file_, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(file_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(file_);
    // Echo, with runs of the same line shown once with their count.
    std::string shown, previous;
    int repeats = 0;
    auto flush_line = [&](const std::string& line) {
      if (repeats > 0 && line == previous) {
        ++repeats;
        return;
      }
      show(previous, repeats);
      previous = line;
      repeats = 1;
    };
    for (char c : text) {
      if (c == '\r') {
        shown += "\\r";
      } else if (c == '\n') {
        flush_line(shown);
        shown.clear();
      } else {
        shown += c;
      }
    }
    if (!shown.empty()) flush_line(shown);
    show(previous, repeats);
    return text;
  }

 private:
  static void show(const std::string& line, int repeats) {
    if (repeats == 1) say("  | %s", line.c_str());
    if (repeats > 1) say("  | %s (%d times)", line.c_str(), repeats);
  }

  int file_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

bool contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

// ---- the device files, as the guest kernel shows them -------------------------

// Paths of the device files whose descriptor carries vendor:product.
std::vector<std::string> device_files(uint16_t product) {
  std::vector<std::string> found;
  DIR* root = opendir("/dev/bus/usb");
  if (!root) return found;
  while (dirent* bus = readdir(root)) {
    if (bus->d_name[0] == '.') continue;
    std::string bus_path = std::string("/dev/bus/usb/") + bus->d_name;
    DIR* dir = opendir(bus_path.c_str());
    if (!dir) continue;
    while (dirent* dev = readdir(dir)) {
      if (dev->d_name[0] == '.') continue;
      std::string path = bus_path + "/" + dev->d_name;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      uint8_t d[18];
      if (read(fd, d, sizeof d) >= 12 && d[8] == 0x52 && d[9] == 0x07 && d[10] == (product & 0xFF) &&
          d[11] == (product >> 8)) {
        found.push_back(path);
      }
      close(fd);
    }
    closedir(dir);
  }
  closedir(root);
  return found;
}

std::string wait_for_device(uint16_t product, double timeout_s) {
  auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < timeout_s) {
    auto files = device_files(product);
    if (!files.empty()) return files.front();
    usleep(50000);
  }
  return "";
}

// Test request on endpoint 0 of whichever board device is present; uses
// the library's handle when one is open (a control transfer needs no
// claim).
int test_request(uint8_t request, uint16_t value, uint16_t index, void* in = nullptr,
                 uint16_t in_length = 0) {
  int fd = CAPUSB_get_current_device();
  int own = -1;
  if (fd == 0) {
    auto files = device_files(0xF2C0);
    if (files.empty()) files = device_files(0x8613);
    if (files.empty()) return -1;
    own = open(files.front().c_str(), O_RDWR | O_CLOEXEC);
    if (own < 0) return -1;
    fd = own;
  }
  usbdevfs_ctrltransfer t{};
  t.bRequestType = in ? 0xC0 : 0x40;
  t.bRequest = request;
  t.wValue = value;
  t.wIndex = index;
  t.wLength = in_length;
  t.timeout = 1000;
  t.data = in;
  int r = ioctl(fd, USBDEVFS_CONTROL, &t);
  if (own >= 0) close(own);
  return r;
}

// The simulator's counters (request 0xF8), in the order of
// RedirBoardCounters.
struct Counters {
  uint32_t ram_loads, cpu_holds, cpu_releases, port_resets, connects, disconnects, stream_transfers,
      cancelled, held_in, set_configurations, product, stream_errors, command_writes;
};

Counters board_counters() {
  Counters c{};
  if (test_request(0xF8, 0, 0, &c, sizeof c) != static_cast<int>(sizeof c)) say("note: counters unavailable");
  return c;
}

// Occurrences of `needle` in the kernel's log buffer. Port resets are
// counted there ("reset high-speed USB device"): the guest's host
// controller also resets the port during every enumeration, so the
// simulator's own reset count says little.
int kernel_log_count(const char* needle) {
  int size = klogctl(10, nullptr, 0);  // SYSLOG_ACTION_SIZE_BUFFER
  if (size <= 0) return -1;
  std::vector<char> buffer(static_cast<size_t>(size) + 1);
  int n = klogctl(3, buffer.data(), size);  // SYSLOG_ACTION_READ_ALL
  if (n < 0) return -1;
  std::string text(buffer.data(), static_cast<size_t>(n));
  int found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

int kernel_port_resets() { return kernel_log_count("reset high-speed USB device"); }

// ---- streaming with the capture loop -----------------------------------------

// The documented test picture: quadrant colours top-left, top-right,
// bottom-left, bottom-right of the upper and the lower screen.
const uint8_t kUpperColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
const uint8_t kLowerColours[4][3] = {{0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {128, 128, 128}};

uint16_t rgb565(const uint8_t* c) {
  return static_cast<uint16_t>(((c[0] >> 3) << 11) | ((c[1] >> 2) << 5) | (c[2] >> 3));
}

// Picture buffers as the render loop's picture store holds them: texture
// rows of 512 texels, orientation 0 (upright).
constexpr int kTextureWidth = 512;
uint8_t g_picture[kTextureWidth * 256 * 4];

// Checks the four quadrant colours of an extracted picture, away from the
// moving square (rows 116..123). Returns "" or what differs.
std::string picture_fault(int width, bool rgb888, const uint8_t (*colours)[3]) {
  const int xs[2] = {width / 4, 3 * width / 4};
  const int ys[2] = {60, 180};
  char text[160] = "";
  for (int q = 0; q < 4; ++q) {
    int x = xs[q % 2];
    int y = ys[q / 2];
    size_t texel = static_cast<size_t>(y) * kTextureWidth + x;
    if (rgb888) {
      const uint8_t* p = &g_picture[texel * 4];
      if (p[0] != colours[q][0] || p[1] != colours[q][1] || p[2] != colours[q][2]) {
        snprintf(text, sizeof text, "quadrant %d at (%d,%d) is %u,%u,%u, want %u,%u,%u", q, x, y, p[0], p[1],
                 p[2], colours[q][0], colours[q][1], colours[q][2]);
        return text;
      }
    } else {
      uint16_t v;
      memcpy(&v, &g_picture[texel * 2], 2);
      if (v != rgb565(colours[q])) {
        snprintf(text, sizeof text, "quadrant %d at (%d,%d) is %04x, want %04x", q, x, y, v,
                 rgb565(colours[q]));
        return text;
      }
    }
  }
  return "";
}

// Extracts one screen of a frame with the routine the render loop would
// choose and checks it; the fault, if any, is named after the screen.
std::string screen_fault(Extraction routine, int mode, uint32_t frame, int width, const uint8_t (*colours)[3],
                         const char* screen) {
  if (routine == Extraction::none) return "";
  extraction_routine(routine)(g_picture, frame);
  const std::string bad = picture_fault(width, mode == 3, colours);
  return bad.empty() ? bad : screen + bad;
}

struct StreamRun {
  int mode;                         // colour_mode asked for
  int layout;                       // screen_layout
  int high;                         // high_frame_rate
  int code;                         // rate code the rule gives
  const char* config_line;          // expected FPGA configuration message
  const char* boot_line = nullptr;  // expected boot message, when the loop boots the board
};

struct LoopThread {
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<int> result{-1};

  void start() {
    done = false;
    result = -1;
    g_app.render_running = 1;
    g_app.audio_running = 1;
    g_app.input_running = 1;
    g_run_stopping = 0;
    thread = std::thread([this] {
      result = capture_loop();
      done = true;
    });
  }
  bool wait(double timeout_s) {
    auto start = std::chrono::steady_clock::now();
    while (!done && seconds_since(start) < timeout_s) usleep(10000);
    return done;
  }
  void join_or_abandon() {
    if (done) {
      thread.join();
    } else {
      thread.detach();  // the verdict follows; the machine powers off
    }
  }
};

// Waits for `frames` new frames (distinct frame starts) while the capture
// loop streams; checks each frame's type against the rate code and the
// extracted pictures against the test pattern. Returns frames seen.
int watch_frames(int frames, int code, int mode, double timeout_s, std::string* fault, int* types_seen) {
  auto start = std::chrono::steady_clock::now();
  const FrameHandover taken = current_frame();
  uint32_t last_start = taken.frame_start;
  int32_t last_type = taken.frame_type;
  bool first = true;
  int seen = 0;
  *types_seen = 0;
  while (seen < frames && seconds_since(start) < timeout_s) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 50 * 1000 * 1000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&frame_mutex);
    pthread_cond_timedwait(&frame_cond, &frame_mutex, &deadline);
    pthread_mutex_unlock(&frame_mutex);
    const FrameHandover handover = current_frame();  // start and type of one frame
    const int32_t type = handover.frame_type;
    const uint32_t frame = handover.frame_start;
    if (type < 0 || (frame == last_start && type == last_type && !first)) continue;
    if (first && frame == last_start && type == last_type && g_app.capture_running.load() == 0) continue;
    first = false;
    last_start = frame;
    last_type = type;
    ++seen;
    *types_seen |= type;
    bool type_ok =
        (code == 2 && type == 1) || (code == 4 && (type == 1 || type == 2)) || (code == 14 && type == 4);
    if (!type_ok && fault->empty())
      *fault = "frame type " + std::to_string(type) + " with code " + std::to_string(code);
    // The routines the render loop would run for this frame.
    const FrameExtraction routines = frame_extraction(mode, type, code);
    std::string bad = screen_fault(routines.upper, mode, frame, 400, kUpperColours, "upper: ");
    if (bad.empty()) bad = screen_fault(routines.lower, mode, frame, 320, kLowerColours, "lower: ");
    // A frame whose bytes the ring already overwrote would show as a
    // picture fault; the decoder's own validation makes that unlikely at
    // this rate, so any fault counts.
    if (!bad.empty() && fault->empty()) *fault = bad;
  }
  return seen;
}

// Starts the capture loop on its thread and waits (at most 60 s) until it
// streams, that is until it has raised its run flag, or has ended. Returns
// the seconds that took.
double start_streaming(LoopThread& loop) {
  loop.start();
  auto start = std::chrono::steady_clock::now();
  while (!loop.done && g_app.capture_running.load() == 0 && seconds_since(start) < 60) usleep(10000);
  return seconds_since(start);
}

// Where the fault scenarios start from: code 14 in 16-bit streaming, its
// first two frames seen. Returns the frames seen.
int stream_two_combined_frames(LoopThread& loop) {
  colour_mode = 1;
  g_display_settings.screen_layout = 1;
  g_app.high_frame_rate = 1;
  start_streaming(loop);
  std::string fault;
  int types = 0;
  return loop.done ? 0 : watch_frames(2, 14, 1, 30, &fault, &types);
}

void stream_run(const StreamRun& run, int frames) {
  char name[160];
  snprintf(name, sizeof name, "stream mode %d code %d (layout %d, high rate %d)", run.mode, run.code,
           run.layout, run.high);
  say("-- %s", name);
  colour_mode = run.mode;
  g_display_settings.screen_layout = run.layout;
  g_app.high_frame_rate = run.high;
  Counters before = board_counters();
  OutputCapture out;
  out.start();
  LoopThread loop;
  auto start = std::chrono::steady_clock::now();
  double setup_s = start_streaming(loop);
  std::string fault;
  int types = 0;
  int seen = loop.done ? 0 : watch_frames(frames, run.code, run.mode, 60, &fault, &types);
  double stream_s = seconds_since(start) - setup_s;
  g_app.capture_running = 0;  // the stop main issues
  bool ended = loop.wait(20);
  std::string text = out.stop();
  loop.join_or_abandon();
  Counters after = board_counters();

  char detail[200];
  snprintf(detail, sizeof detail, "%d of %d frames, set-up %.1f s, %.1f s streaming, %u transfers", seen,
           frames, setup_s, stream_s, after.stream_transfers - before.stream_transfers);
  say("note: %s: %s", name, detail);
  std::string what = std::string(name) + ": ";
  if (run.boot_line) check(contains(text, run.boot_line), (what + "the loop boots the board").c_str());
  check(contains(text, run.config_line), (what + run.config_line).c_str());
  check(decode_mode.load() == (run.mode == 3 ? 3 : 1) &&
            g_display_settings.shown_colour_mode.load() == decode_mode.load(),
        (what + "decode_mode and the shown colour mode").c_str());
  check(fpga_rate_code.load() == run.code, (what + "rate code").c_str(),
        "got " + std::to_string(fpga_rate_code.load()));
  check(seen == frames, (what + "frames found").c_str(), detail);
  int want_types = run.code == 2 ? 1 : run.code == 4 ? 3 : 4;
  check(types == want_types && fault.empty(), (what + "frame types and the test pattern").c_str(),
        fault.empty() ? "types seen " + std::to_string(types) : fault);
  check(ended && loop.result == 1, (what + "the loop ends after the stop and cleans up").c_str(),
        "ended " + std::to_string(ended) + ", result " + std::to_string(loop.result.load()));
  check(CAPUSB_get_current_device() == 0 && g_app.render_running == 0 && g_app.audio_running == 0 &&
            g_app.input_running == 0,
        (what + "device closed, run flags cleared").c_str());
  // The boot releases the bare board's interface right after the record
  // that starts the firmware; a firmware that drops off the bus before that
  // release leaves usbfs without the device (ENODEV), which the boot reports
  // and goes on from. Only the guest's speed decides which comes first.
  std::string errors = text;
  const std::string release_race = "ERR: USB_FS_RELEASEINTERFACE: No such device\n";
  if (run.boot_line && errors.find(release_race) != std::string::npos) {
    errors.erase(errors.find(release_race), release_race.size());
    say("note: %s: the firmware dropped off the bus before the boot released the bare board", name);
  }
  check(!contains(errors, "ERR"), (what + "no error message").c_str());
}

// ---- the scenarios -------------------------------------------------------------

void boot_and_open() {
  say("-- full boot of a bare board");
  std::string bare = wait_for_device(0x8613, 20);
  if (!check(!bare.empty(), "the bare FX2 (0752:8613) enumerates")) return;
  say("note: bare board at %s", bare.c_str());
  Counters before = board_counters();
  int resets_before = kernel_port_resets();
  OutputCapture out;
  out.start();
  auto start = std::chrono::steady_clock::now();
  int handle = CAPUSB_open(512);
  double took = seconds_since(start);
  std::string text = out.stop();
  say("note: CAPUSB_open with the boot took %.1f s", took);
  check(handle > 0 && CAPUSB_get_current_device() == handle,
        "CAPUSB_open boots the board and returns the handle");
  check(contains(text, "[ez-usb fx2 no_eeprom device] found.\r\nresetting device\r\n["),
        "boot messages: bare board found, resetting device");
  size_t open_bracket = text.find("resetting device\r\n[");
  size_t close_bracket = text.find("]\r\n");
  size_t dots = 0;
  if (open_bracket != std::string::npos && close_bracket != std::string::npos &&
      close_bracket > open_bracket) {
    for (size_t i = open_bracket; i < close_bracket; ++i) dots += text[i] == '.';
  }
  Counters after = board_counters();
  uint32_t loads = after.ram_loads - before.ram_loads;
  // One dot per firmware record (one load request each, after the CPU
  // hold), then one per second of waiting.
  size_t waits = dots >= loads - 1 ? dots - (loads - 1) : 0;
  say("note: %u load requests, %zu dots, %zu one-second waits", loads, dots, waits);
  check(
      loads >= 2 && after.cpu_holds == before.cpu_holds + 1 && after.cpu_releases == before.cpu_releases + 1,
      "records written by load requests; the CPU held, then released by the image");
  check(waits >= 1 && waits <= 30 && contains(text, "]\r\nlumetra bulk_in device found.\r\n"),
        "the running board found by the wait loop", "waits " + std::to_string(waits));
  struct stat st;
  check(stat(bare.c_str(), &st) != 0 && errno == ENOENT, "the bare board's device file is gone");
  auto running = device_files(0xF2C0);
  check(running.size() == 1 && running.front() != bare, "the running board (0752:f2c0) has a new device file",
        running.empty() ? "none" : running.front());
  if (!running.empty()) say("note: running board at %s", running.front().c_str());
  check(kernel_port_resets() == resets_before, "no port reset on the boot path");

  say("-- device record and FPGA");
  uint8_t record[128] = {};
  check(CAPUSB_read_eeprom(record) == 1 && record[8] == 0x66, "the EEPROM record is read, version 0x66",
        "byte 8 = " + std::to_string(record[8]));
  static uint8_t bit_file[131072];
  uint32_t result[2];
  CAPUSB_get_resource(0x300001, bit_file);
  out.start();
  int configured = CAPUSB_spa3a_init(bit_file, result);
  text = out.stop();
  check(configured == 1 && contains(text, "configuration done."), "the FPGA is configured (mode 1 design)");

  say("-- second open of the running board");
  before = board_counters();
  resets_before = kernel_port_resets();
  int unclaimed_before = kernel_log_count("did not claim interface");
  out.start();
  handle = CAPUSB_open(512);
  text = out.stop();
  after = board_counters();
  int resets = kernel_port_resets() - resets_before;
  check(handle > 0 && contains(text, "[lumetra bulk-in device] found.\r\n") &&
            !contains(text, "resetting device"),
        "a second open finds the running board without a boot");
  check(resets == 1 && after.cpu_releases == before.cpu_releases && after.ram_loads == before.ram_loads,
        "the second open resets the port once and loads nothing", "resets " + std::to_string(resets));
  CAPUSB_get_resource(0x300001, bit_file);
  out.start();
  configured = CAPUSB_spa3a_init(bit_file, result);
  text = out.stop();
  check(configured == 1 && contains(text, "configuration skip."),
        "configuration skipped after the second open");
  // usbfs has no reset hooks: the kernel unbinds it from the claimed
  // interface for the port reset, and the next transfer claims implicitly.
  int unclaimed = kernel_log_count("did not claim interface") - unclaimed_before;
  say("note: after the port reset the kernel reported %d use(s) of interface 0 without a claim", unclaimed);
  // A read the firmware never answers: the FX2 NAKs it, the kernel's time-out
  // cancels it, the simulator answers the held packet as cancelled.
  test_request(0xF9, 2, 0);
  before = board_counters();
  auto read_start = std::chrono::steady_clock::now();
  out.start();
  int read_ok = CAPUSB_read_eeprom(record);
  text = out.stop();
  double read_took = seconds_since(read_start);
  after = board_counters();
  test_request(0xF9, 0xFFFF, 0);
  say("note: unanswered EEPROM piece: read failed after %.2f s", read_took);
  check(read_ok == 0 && after.held_in == before.held_in + 1 && after.cancelled == before.cancelled + 1,
        "an unanswered EEPROM read times out and its held packet is cancelled");
  check(CAPUSB_read_eeprom(record) == 1 && record[8] == 0x66, "the next EEPROM read gets the whole record");
  uint8_t mode_data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0};
  check(CAPUSB_spa3a_port(48, mode_data, mode_data) == 1, "a mode register exchange through the port");
  CAPUSB_close();
  check(CAPUSB_get_current_device() == 0, "CAPUSB_close clears the current device");

  // Two opens in a row: the port reset of the first dropped usbfs's claim
  // and no transfer has claimed the interface since, so the release of the
  // old handle fails (and so does the last close).
  say("-- two opens of the running board in a row");
  out.start();
  int first = CAPUSB_open(512);
  handle = CAPUSB_open(512);
  CAPUSB_close();
  text = out.stop();
  check(first > 0 && handle > 0 && CAPUSB_get_current_device() == 0,
        "open, open again and close the running board");
  size_t releases = 0;
  for (size_t at = text.find("ERR: USB_FS_RELEASEINTERFACE: Invalid argument"); at != std::string::npos;
       at = text.find("ERR: USB_FS_RELEASEINTERFACE: Invalid argument", at + 1)) {
    ++releases;
  }
  check(releases == 2, "after a port reset without a transfer the interface release fails (EINVAL)",
        std::to_string(releases) + " release failures");
}

void stall_stopped_from_another_thread() {
  say("-- stall: the board stops answering, main stops the FIFO and closes the device");
  OutputCapture out;
  out.start();
  LoopThread loop;
  int seen = stream_two_combined_frames(loop);
  int knob = test_request(0xF1, 1, 0);
  // The transfers the board completed before the stall drain into the
  // loop; then nothing completes any more.
  Counters before = board_counters();
  for (int settled = 0, i = 0; settled < 2 && i < 40; ++i) {
    usleep(250000);
    Counters now = board_counters();
    settled = now.stream_transfers == before.stream_transfers ? settled + 1 : 0;
    before = now;
  }
  g_app.capture_running = 0;
  // main's join time-out: the loop is held in its reap and does not end.
  bool ended_alone = loop.wait(2.0);
  auto stop_start = std::chrono::steady_clock::now();
  CAPUSB_fifo_stop();
  CAPUSB_close();
  bool ended = loop.wait(5.0);
  double after_close = seconds_since(stop_start);
  std::string text = out.stop();
  loop.join_or_abandon();
  Counters after = board_counters();
  say("note: stall: %d frames before the stall, loop ended %.2f s after the FIFO stop and close; "
      "%u transfers answered as cancelled meanwhile",
      seen, after_close, after.cancelled - before.cancelled);
  check(seen == 2 && knob == 0, "streaming before the stall");
  check(!ended_alone, "the stalled loop stays in its reap after the stop");
  check(ended && loop.result == 1, "the close from another thread ends the blocked reap and the loop",
        "ended " + std::to_string(ended));
  check(CAPUSB_get_current_device() == 0 && g_app.input_running == 0, "device closed, run flags cleared");
  test_request(0xF1, 0, 0);
}

void disconnect_mid_stream() {
  say("-- disconnect mid-stream");
  OutputCapture out;
  out.start();
  LoopThread loop;
  auto start = std::chrono::steady_clock::now();
  int seen = stream_two_combined_frames(loop);
  int knob = test_request(0xF2, 40, 0);  // gone after 40 more transfers
  bool ended = loop.wait(30);
  double took = seconds_since(start);
  std::string text = out.stop();
  loop.join_or_abandon();
  say("note: disconnect: loop ended %.1f s after its start", took);
  check(seen == 2 && knob == 0, "streaming before the disconnect");
  check(ended && loop.result == 1, "the capture loop ends by itself through its failure path");
  check(contains(text, "ERR: USB_FS_REAPURB") || contains(text, "USBDEVFS_SUBMITURB"),
        "failed reaps or resubmissions reported");
  check(CAPUSB_get_current_device() == 0 && g_app.render_running == 0 && g_app.input_running == 0,
        "device closed, run flags cleared");
  check(device_files(0xF2C0).empty(), "the board's device file is gone");
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 6;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frames=", 9) == 0) frames = std::atoi(argv[i] + 9);
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  pthread_mutex_init(&frame_mutex, nullptr);
  pthread_cond_init(&frame_cond, nullptr);
  pthread_mutex_init(&audio_mutex, nullptr);
  pthread_cond_init(&audio_cond, nullptr);
  usb_packet_size = 512;
  auto start = std::chrono::steady_clock::now();

  boot_and_open();
  const StreamRun runs[] = {
      {1, 1, 1, 14, "configuration skip."},  // the mode 1 design is loaded
      {1, 1, 0, 4, "configuration skip."},  {1, 0, 1, 2, "configuration skip."},
      {3, 1, 1, 4, "configuration done."},  // mode 3: another design
      {3, 0, 0, 2, "configuration skip."},
  };
  for (const StreamRun& run : runs) stream_run(run, frames);
  stall_stopped_from_another_thread();

  // A board that lost power, booted by the capture loop itself with the
  // firmware for 1024-byte packets: the firmware starts without a
  // configuration stamp, so the FPGA is configured again.
  say("-- power cycle, boot with the 1024-byte firmware");
  int knob = test_request(0xF4, 0, 0);
  usleep(100000);
  bool bare = !wait_for_device(0x8613, 20).empty();
  check(knob == 0 && bare, "after a power cycle the bare FX2 enumerates again");
  int clamp_before = kernel_log_count("invalid maxpacket");
  usb_packet_size = 1024;
  stream_run({1, 1, 1, 14, "configuration done.", "USB packet size= 1024"}, frames);
  usb_packet_size = 512;
  int clamps = kernel_log_count("invalid maxpacket") - clamp_before;
  say("note: the kernel replaced an invalid high-speed bulk packet size %d time(s)", clamps);
  disconnect_mid_stream();

  say("note: guest run %.1f s", seconds_since(start));
  say("kernel: %d passed, %d failed", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
