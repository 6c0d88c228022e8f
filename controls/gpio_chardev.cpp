// GPIO buttons on the kernel's GPIO character device. Unlike the register
// map this works on every Raspberry Pi model the kernel supports, sets the
// pull-ups as a line bias the kernel applies in the controller's own way,
// and needs no /dev/mem.
#include "controls/gpio_chardev.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controls/gpio_chip_seam.h"

namespace {

constexpr int kButtons = 4;
constexpr char kConsumer[] = "rpi_quillon_view";

// Labels the kernel gives the GPIO controller that carries the header pins,
// with line offsets equal to the BCM GPIO numbers:
//   pinctrl-bcm2835  BCM2835/6/7 and RP3A0: Pi 1, Zero, Zero 2, 2, 3, CM1/3
//   pinctrl-bcm2711  BCM2711: Pi 4, Pi 400, CM4
//   pinctrl-rp1      RP1 I/O controller: Pi 5, Pi 500, CM5 (header pins 0-27
//                    are its bank 0)
// Other chips (the firmware's expander "raspberrypi-exp-gpio", the BCM2712's
// own "gpio-brcmstb" banks, HATs) carry no header pins at those offsets.
constexpr const char* kSocLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

struct ChipFd {
  int fd;
  ~ChipFd() {
    if (fd >= 0) gpio_chip_close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// gpiochipN numbers in the folder, ascending.
std::vector<unsigned long> chip_numbers(const char* root) {
  std::vector<unsigned long> numbers;
  std::unique_ptr<DIR, DirCloser> dir(opendir(root));
  if (!dir) return numbers;
  while (const dirent* entry = readdir(dir.get())) {
    const char* name = entry->d_name;
    if (strncmp(name, "gpiochip", 8) != 0 || name[8] < '0' || name[8] > '9') continue;
    char* end = nullptr;
    const unsigned long n = strtoul(name + 8, &end, 10);
    if (*end == '\0') numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace

int gpio_chip_label_is_soc(const char* label) {
  for (const char* soc : kSocLabels) {
    if (strcmp(label, soc) == 0) return 1;
  }
  return 0;
}

GpioLines gpio_lines_request(const uint8_t pins[4], int* line_fd) {
  *line_fd = -1;
  const char* root = gpio_chip_root();
  for (const unsigned long n : chip_numbers(root)) {
    const std::string path = std::string(root) + "/gpiochip" + std::to_string(n);
    // A chip that cannot be opened or asked is not the one (a HAT's chip
    // gone away, no permission): the register map may still work.
    ChipFd chip{gpio_chip_open(path.c_str(), O_RDWR | O_CLOEXEC)};
    if (chip.fd < 0) continue;
    gpiochip_info info{};
    if (gpio_chip_ioctl(chip.fd, GPIO_GET_CHIPINFO_IOCTL, &info) != 0) continue;
    info.label[sizeof(info.label) - 1] = '\0';
    if (!gpio_chip_label_is_soc(info.label)) continue;

    gpio_v2_line_request req{};
    for (int i = 0; i < kButtons; ++i) {
      // Checked here: the kernel answers an offset beyond the chip with
      // EINVAL, which an old kernel also gives for the unknown request.
      if (pins[i] >= info.lines) {
        printf("Unable to request GPIO lines on [%s]: no line %u.\r\n", path.c_str(), pins[i]);
        return GpioLines::refused;
      }
      req.offsets[i] = pins[i];
    }
    req.num_lines = kButtons;
    memcpy(req.consumer, kConsumer, sizeof(kConsumer));
    // Buttons pull their line to ground; the pull-up holds a released one
    // high. Without it a released line floats and reads as pressed.
    req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    if (gpio_chip_ioctl(chip.fd, GPIO_V2_GET_LINE_IOCTL, &req) != 0) {
      // A kernel with only the first line interface (before 5.10) knows no
      // such request: ENOTTY, or EINVAL from the oldest ones.
      if (errno == ENOTTY || errno == EINVAL) return GpioLines::no_v2_interface;
      // Anything else (lines held by another program or a driver, bias not
      // supported) leaves the buttons off: reading them without the
      // pull-up, or through the registers behind the kernel's back, could
      // see presses nobody made, and a held power button halts the Pi.
      printf("Unable to request GPIO lines on [%s]: %s.\r\n", path.c_str(), strerror(errno));
      return GpioLines::refused;
    }
    if (req.fd <= 0) {
      printf("Unable to request GPIO lines on [%s]: no descriptor.\r\n", path.c_str());
      return GpioLines::refused;
    }
    *line_fd = req.fd;
    return GpioLines::granted;
  }
  return GpioLines::no_chip;
}

int gpio_lines_read(int line_fd, uint32_t* levels) {
  gpio_v2_line_values values{};
  values.mask = (1u << kButtons) - 1;
  if (gpio_chip_ioctl(line_fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) return 0;
  // No active-low flag was asked for, so a value is the line's level.
  *levels = static_cast<uint32_t>(values.bits & values.mask);
  return 1;
}

void gpio_lines_release(int line_fd) {
  if (line_fd >= 0) gpio_chip_close(line_fd);
}
