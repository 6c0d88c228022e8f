// Default backend and folder of the GPIO character-device seam.
#include "controls/gpio_chip_seam.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

int real_open(const char* path, int flags) { return ::open(path, flags); }
int real_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int real_close(int fd) { return ::close(fd); }

constexpr GpioChipCalls kRealCalls{real_open, real_ioctl, real_close};
constexpr char kDefaultRoot[] = "/dev";

// Written by main or a test before the GPIO thread starts, read by both.
std::atomic<const GpioChipCalls*> g_calls{&kRealCalls};
std::atomic<const char*> g_root{kDefaultRoot};

}  // namespace

int gpio_chip_open(const char* path, int flags) { return g_calls.load()->open(path, flags); }

int gpio_chip_ioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = g_calls.load()->ioctl(fd, request, arg);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

int gpio_chip_close(int fd) { return g_calls.load()->close(fd); }

void gpio_chip_set_calls(const GpioChipCalls* calls) { g_calls = calls ? calls : &kRealCalls; }

const char* gpio_chip_root() { return g_root.load(); }

void gpio_chip_set_root(const char* root) { g_root = root ? root : kDefaultRoot; }
