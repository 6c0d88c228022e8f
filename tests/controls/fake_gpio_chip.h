// A fake GPIO character device behind the seam of controls/gpio_chip_seam.h:
// chips with labels and line counts (their gpiochipN entries in a temporary
// folder), the v2 line request with the kernel's checks, and line levels the
// test changes between reads. Unpressed lines read high only when the request
// asked for the pull-up; without it they read low, as the pins' reset
// pull-downs leave them. Failures are set per chip (open, chip info, line
// request) or for the value reads.
#pragma once

#include <fcntl.h>
#include <linux/gpio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "controls/gpio_chip_seam.h"
#include "tests/support/temp_dir.h"

namespace fakegpio {

struct Chip {
  int number;  // gpiochipN
  const char* label;
  uint32_t lines;
  int open_errno = 0;
  int info_errno = 0;
  int request_errno = 0;
};

constexpr int kChipFdBase = 300;
constexpr int kLineFd = 400;

class FakeChips {
 public:
  explicit FakeChips(std::vector<Chip> chips) : chips_(std::move(chips)) {
    for (const Chip& c : chips_) dir_.write("gpiochip" + std::to_string(c.number), "");
    root_ = dir_.path();
    active() = this;
    gpio_chip_set_calls(&kCalls);
    gpio_chip_set_root(root_.c_str());
  }
  ~FakeChips() {
    gpio_chip_set_calls(nullptr);
    gpio_chip_set_root(nullptr);
    active() = nullptr;
  }
  FakeChips(const FakeChips&) = delete;
  FakeChips& operator=(const FakeChips&) = delete;

  std::string path(int number) const { return root_ + "/gpiochip" + std::to_string(number); }

  // Offsets pulled to ground (pressed buttons); every other line is released.
  void press(const std::vector<uint8_t>& offsets) {
    pressed_ = std::set<uint32_t>(offsets.begin(), offsets.end());
  }

  // What the code under test did.
  int requests = 0;                // line requests that reached a chip
  int requested_chip = -1;         // number of the chip of the last request
  gpio_v2_line_request request{};  // the last request as made
  int value_reads = 0;             // GPIO_V2_LINE_GET_VALUES_IOCTL calls
  uint64_t last_mask = 0;          // their mask
  int open_fds = 0;                // chip and line descriptors not yet closed
  bool line_held = false;
  int values_errno = 0;  // set: value reads fail

 private:
  static FakeChips*& active() {
    static FakeChips* fake = nullptr;
    return fake;
  }

  Chip* chip_of_fd(int fd) {
    for (Chip& c : chips_) {
      if (fd == kChipFdBase + c.number) return &c;
    }
    return nullptr;
  }

  int fail(int e) {
    errno = e;
    return -1;
  }

  int do_open(const char* path) {
    for (const Chip& c : chips_) {
      if (this->path(c.number) != path) continue;
      if (c.open_errno) return fail(c.open_errno);
      ++open_fds;
      return kChipFdBase + c.number;
    }
    return fail(ENOENT);
  }

  int do_ioctl(int fd, unsigned long request_code, void* arg) {
    if (fd == kLineFd && line_held && request_code == GPIO_V2_LINE_GET_VALUES_IOCTL) {
      auto* v = static_cast<gpio_v2_line_values*>(arg);
      ++value_reads;
      last_mask = v->mask;
      if (values_errno) return fail(values_errno);
      const bool pull_up = request.config.flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
      v->bits = 0;
      for (uint32_t i = 0; i < request.num_lines; ++i) {
        const bool high = pull_up && !pressed_.count(request.offsets[i]);
        if ((v->mask >> i & 1) && high) v->bits |= uint64_t{1} << i;
      }
      return 0;
    }
    Chip* chip = chip_of_fd(fd);
    if (!chip) return fail(EBADF);
    if (request_code == GPIO_GET_CHIPINFO_IOCTL) {
      if (chip->info_errno) return fail(chip->info_errno);
      auto* info = static_cast<gpiochip_info*>(arg);
      *info = gpiochip_info{};
      snprintf(info->name, sizeof info->name, "gpiochip%d", chip->number);
      snprintf(info->label, sizeof info->label, "%s", chip->label);
      info->lines = chip->lines;
      return 0;
    }
    if (request_code == GPIO_V2_GET_LINE_IOCTL) {
      auto* req = static_cast<gpio_v2_line_request*>(arg);
      ++requests;
      requested_chip = chip->number;
      request = *req;
      if (chip->request_errno) return fail(chip->request_errno);
      // The kernel's own checks of a request.
      if (req->num_lines == 0 || req->num_lines > GPIO_V2_LINES_MAX) return fail(EINVAL);
      for (uint32_t i = 0; i < req->num_lines; ++i) {
        if (req->offsets[i] >= chip->lines) return fail(EINVAL);
      }
      if (line_held) return fail(EBUSY);
      line_held = true;
      ++open_fds;
      req->fd = kLineFd;
      return 0;
    }
    return fail(ENOTTY);
  }

  int do_close(int fd) {
    if (fd == kLineFd && line_held) {
      line_held = false;
      --open_fds;
      return 0;
    }
    if (!chip_of_fd(fd)) return fail(EBADF);
    --open_fds;
    return 0;
  }

  static int open_fn(const char* path, int) { return active()->do_open(path); }
  static int ioctl_fn(int fd, unsigned long request, void* arg) {
    return active()->do_ioctl(fd, request, arg);
  }
  static int close_fn(int fd) { return active()->do_close(fd); }
  static constexpr GpioChipCalls kCalls{open_fn, ioctl_fn, close_fn};

  qvtest::TempDir dir_;
  std::string root_;
  std::vector<Chip> chips_;
  std::set<uint32_t> pressed_;
};

}  // namespace fakegpio
