// The one seam where the GPIO buttons meet the kernel's GPIO character
// device.
//
// Every open, ioctl and close of a /dev/gpiochipN file and of the line
// request it hands out goes through the table below; the chip search lists
// the folder gpio_chip_root() names. The defaults are the real calls and
// "/dev"; tests put a fake chip here (the machines the tests run on offer no
// GPIO chip, and the simulated ones, gpio-sim and gpio-mockup, are not in
// Debian's kernel). Nothing else differs between production and tests.
#pragma once

// Contract of a backend: the same as open(2), ioctl(2) and close(2) on a
// GPIO chip or line-request descriptor. Each returns -1 with errno set on
// failure. None of them blocks: GPIO_V2_LINE_GET_VALUES_IOCTL reads the
// levels as they are now.
struct GpioChipCalls {
  int (*open)(const char* path, int flags);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*close)(int fd);
};

// Through the current backend; the ioctl is retried on EINTR.
int gpio_chip_open(const char* path, int flags);
int gpio_chip_ioctl(int fd, unsigned long request, void* arg);
int gpio_chip_close(int fd);

// Replaces the backend (the table must outlive its use); nullptr restores
// the real calls. Set before the GPIO thread starts.
void gpio_chip_set_calls(const GpioChipCalls* calls);

// The folder searched for gpiochipN entries.
const char* gpio_chip_root();

// Replaces the folder; nullptr restores "/dev".
void gpio_chip_set_root(const char* root);
