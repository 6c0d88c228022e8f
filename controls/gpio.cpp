// GPIO push-buttons wired between header pins and ground: the choice between
// the kernel's GPIO character device (gpio_chardev.cpp) and the register
// block mapping, the pin set-up (inputs with pull-ups), the button decoding
// and the GPIO thread that turns presses into menu keys and watches the power
// button.
#include "controls/gpio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "controls/gpio_chardev.h"
#include "controls/menu.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/parse_hex.h"
#include "core/run_flags.h"
#include "core/services.h"

namespace {

constexpr int kButtons = 4;
constexpr int64_t kPollNs = 33333000;
// The hold counter grows by 27 per poll; above 1999 (the 76th poll that sees
// the power button, about 2.5 s) the machine is powered off.
constexpr int kHoldStep = 27;
constexpr int kHoldLimit = 1999;

// Mapping state: written by main (set-up, release), the base read by the GPIO
// thread, which exists only between the two.
std::atomic<uint32_t*> g_base{nullptr};
void* g_mapping = MAP_FAILED;  // main only
int g_mem_fd = -1;             // main only
// The character device's line request: written by main (set-up, release),
// read by the GPIO thread, which exists only between the two. -1: none.
std::atomic<int> g_line_fd{-1};

// Level bit of each button in the order menu, select, enter, power, and their
// union: the pin's bit of GPLEV0 with the register map, the line's index in
// the request with the character device. Written by set-up on main before
// the GPIO thread starts.
std::atomic<uint32_t> g_level_bit[kButtons];
std::atomic<uint32_t> g_level_all{0};

uint32_t reg_read(uint32_t* base, int offset) {
  return *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uint8_t*>(base) + offset);
}

void reg_write(uint32_t* base, int offset, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uint8_t*>(base) + offset) = value;
}

// The pull-up/down clock needs 150 core cycles of set-up and hold time around
// its write; 300 ns covers that at every clock the processor runs.
void settle_300ns(void*) {
  timespec ts{0, 300};
  nanosleep(&ts, nullptr);
}

struct FdOwner {
  int fd;
  ~FdOwner() {
    if (fd >= 0) close(fd);
  }
};

// Reads up to size-1 bytes of a small text or binary file; returns the count,
// or -1 when it cannot be opened.
ssize_t read_small_file(const char* path, char* buf, size_t size) {
  FdOwner file{open(path, O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return -1;
  size_t got = 0;
  while (got + 1 < size) {
    const ssize_t n = read(file.fd, buf + got, size - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf[got] = '\0';
  return static_cast<ssize_t>(got);
}

void pin_list(uint8_t pins[kButtons]) {
  pins[0] = g_button_pins.menu;
  pins[1] = g_button_pins.select;
  pins[2] = g_button_pins.enter;
  pins[3] = g_button_pins.power;
}

void set_level_bits(const uint32_t bits[kButtons]) {
  uint32_t all = 0;
  for (int i = 0; i < kButtons; ++i) {
    g_level_bit[i] = bits[i];
    all |= bits[i];
  }
  g_level_all = all;
}

// The BCM2711 sets each pin's pull in its own two bits; nothing is clocked.
void pull_up_bcm2711(uint32_t* base, const uint8_t pins[kButtons]) {
  for (int i = 0; i < kButtons; ++i) {
    const uint8_t p = pins[i];
    if (p >= 64) continue;  // four registers of sixteen pins
    const int reg = kGpioPupPdnCntrl0 + 4 * (p / 16);
    const int shift = (p % 16) * 2;
    reg_write(base, reg, (reg_read(base, reg) & ~(3u << shift)) | (1u << shift));
  }
}

void configure_pins(uint32_t* base, GpioPulls pulls, GpioSettle settle, void* context) {
  uint8_t pins[kButtons];
  pin_list(pins);
  // Function select: three bits per pin, ten pins per register; 000 is input.
  uint32_t fsel_mask[5] = {~0u, ~0u, ~0u, ~0u, ~0u};
  for (uint8_t p : pins) {
    if (p / 10 < 5) fsel_mask[p / 10] &= ~(7u << ((p % 10) * 3));
  }
  for (int i = 0; i < 5; ++i)
    reg_write(base, kGpfsel0 + 4 * i, reg_read(base, kGpfsel0 + 4 * i) & fsel_mask[i]);

  uint32_t bits[kButtons];
  // Only pins 0..31 are in GPLEV0.
  for (int i = 0; i < kButtons; ++i) bits[i] = pins[i] < 32 ? 1u << pins[i] : 0u;
  if (pulls == GpioPulls::bcm2711) {
    // The GPPUD registers do not exist on this chip; writing them would
    // leave the pins on their reset pull-downs (released buttons reading as
    // pressed).
    pull_up_bcm2711(base, pins);
    set_level_bits(bits);
    return;
  }

  uint32_t pull_mask[2] = {0, 0};
  for (uint8_t p : pins) {
    if (p / 32 < 2) pull_mask[p / 32] |= 1u << (p % 32);
  }
  // Pull-up: set the control, clock it into the chosen pins, then remove
  // both; the pads keep the pull-up.
  reg_write(base, kGppud, (reg_read(base, kGppud) & ~3u) | 2u);
  settle(context);
  reg_write(base, kGppudclk0, pull_mask[0]);
  reg_write(base, kGppudclk1, pull_mask[1]);
  settle(context);

  set_level_bits(bits);

  reg_write(base, kGppud, reg_read(base, kGppud) & ~3u);
  reg_write(base, kGppudclk0, 0);
  reg_write(base, kGppudclk1, 0);
}

}  // namespace

GpioSoc gpio_soc(const char* dt_compatible_path, const char* cpuinfo_path) {
  char buf[4096];
  const ssize_t n = read_small_file(dt_compatible_path, buf, sizeof(buf));
  if (n >= 0) {
    // The compatible property is a list of NUL-terminated strings, most
    // specific first; the first SoC entry counts. The first Pi 4 device
    // trees named the BCM2711 "brcm,bcm2838" and listed "brcm,bcm2837"
    // after it.
    static const struct {
      const char* compatible;
      GpioSoc soc;
    } kCompatible[] = {{"brcm,bcm2835", GpioSoc::bcm2835}, {"brcm,bcm2836", GpioSoc::bcm2836},
                       {"brcm,bcm2837", GpioSoc::bcm2837}, {"brcm,bcm2711", GpioSoc::bcm2711},
                       {"brcm,bcm2838", GpioSoc::bcm2711}, {"brcm,bcm2712", GpioSoc::newer}};
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(buf + at)) + 1) {
      for (const auto& c : kCompatible) {
        if (strcmp(buf + at, c.compatible) == 0) return c.soc;
      }
    }
    return GpioSoc::unknown;
  }
  if (read_small_file(cpuinfo_path, buf, sizeof(buf)) < 0) return GpioSoc::unknown;
  const char* key = strstr(buf, "\nRevision");
  if (!key) return GpioSoc::unknown;
  const char* colon = strstr(key, ": ");
  if (!colon) return GpioSoc::unknown;
  const uint32_t rev = parse_hex(colon + 2, false);
  // New-style revision codes (bit 23) carry the processor in bits 12-15:
  // 0 BCM2835, 1 BCM2836, 2 BCM2837, 3 BCM2711, 4 BCM2712. Old-style codes
  // are all BCM2835 boards.
  if (!(rev & (1u << 23))) return GpioSoc::bcm2835;
  switch ((rev >> 12) & 0xF) {
    case 0: return GpioSoc::bcm2835;
    case 1: return GpioSoc::bcm2836;
    case 2: return GpioSoc::bcm2837;
    case 3: return GpioSoc::bcm2711;
    default: return GpioSoc::newer;
  }
}

int gpio_is_bcm2836_or_2837(const char* dt_compatible_path, const char* cpuinfo_path) {
  const GpioSoc soc = gpio_soc(dt_compatible_path, cpuinfo_path);
  return soc == GpioSoc::bcm2836 || soc == GpioSoc::bcm2837 ? 1 : 0;
}

int gpio_choose_block(const char* gpiomem_path, const char* dt_compatible_path, const char* cpuinfo_path,
                      GpioBlock* out) {
  const GpioSoc soc = gpio_soc(dt_compatible_path, cpuinfo_path);
  // The GPIO-only device maps the processor's GPIO block and touches
  // nothing else. From the BCM2712 on, that block (the RP1's, on a Pi 5) no
  // longer has the BCM2835 layout this code writes.
  if (access(gpiomem_path, F_OK) == 0) {
    if (soc == GpioSoc::newer) return 0;
    *out = GpioBlock{gpiomem_path, 0, soc == GpioSoc::bcm2711 ? GpioPulls::bcm2711 : GpioPulls::clocked};
    return 1;
  }
  // The physical window is the GPIO block only on these two processors; on
  // any other machine something else lives there.
  if (soc == GpioSoc::bcm2836 || soc == GpioSoc::bcm2837) {
    *out = GpioBlock{"/dev/mem", kBcm2836GpioBase, GpioPulls::clocked};
    return 1;
  }
  return 0;
}

// Main only.
int gpio_setup_block(const GpioBlock& block, GpioSettle settle, void* context) {
  gpio_release();
  g_mem_fd = open(block.path, O_RDWR | O_SYNC | O_CLOEXEC);
  if (g_mem_fd < 0) {
    printf("Unable to open [%s].\r\n", block.path);
    return 0;
  }
  g_mapping = mmap(nullptr, kGpioBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, g_mem_fd, block.offset);
  close(g_mem_fd);
  g_mem_fd = -1;
  if (g_mapping == MAP_FAILED) {
    puts("mmap failed.\r");
    return 0;
  }
  auto* base = static_cast<uint32_t*>(g_mapping);
  configure_pins(base, block.pulls, settle ? settle : settle_300ns, context);
  g_base = base;
  return 1;
}

// Main only.
int gpio_setup_at(const char* device_path, off_t offset, GpioSettle settle, void* context) {
  return gpio_setup_block(GpioBlock{device_path, offset, GpioPulls::clocked}, settle, context);
}

// Main only.
int gpio_setup_from(const GpioSources& sources) {
  gpio_release();
  uint8_t pins[kButtons];
  pin_list(pins);
  int line_fd = -1;
  switch (gpio_lines_request(pins, &line_fd)) {
    case GpioLines::granted: {
      const uint32_t bits[kButtons] = {1u, 2u, 4u, 8u};
      set_level_bits(bits);
      g_line_fd = line_fd;
      return 1;
    }
    case GpioLines::refused: return 0;
    case GpioLines::no_chip:
    case GpioLines::no_v2_interface: break;
  }
  GpioBlock block{};
  if (!gpio_choose_block(sources.gpiomem_path, sources.dt_compatible_path, sources.cpuinfo_path, &block)) {
    // No block this viewer knows how to reach safely: the buttons read as
    // not pressed, as when the device cannot be opened.
    puts("Unable to open [/dev/mem].\r");
    return 0;
  }
  return gpio_setup_block(block, sources.settle, sources.context);
}

// Main only.
int gpio_setup() {
  return gpio_setup_from(
      GpioSources{"/dev/gpiomem", "/proc/device-tree/compatible", "/proc/cpuinfo", nullptr, nullptr});
}

int gpio_access() {
  if (g_line_fd.load() >= 0) return 1;
  return g_base.load() ? 2 : 0;
}

// Main only, after the GPIO thread has ended.
void gpio_release() {
  const int line_fd = g_line_fd.exchange(-1);
  gpio_lines_release(line_fd);
  g_base = nullptr;
  if (g_mapping != MAP_FAILED) munmap(g_mapping, kGpioBlockBytes);
  if (g_mem_fd >= 0) close(g_mem_fd);
  g_mapping = MAP_FAILED;
  g_mem_fd = -1;
}

// Main (start-up) and the GPIO thread. A button pulls its line to ground, so
// a pressed button reads 0.
int read_buttons() {
  uint32_t level = 0;
  const int line_fd = g_line_fd.load();
  if (line_fd >= 0) {
    // All four lines in one read, so a decoded state never mixes two
    // moments.
    if (!gpio_lines_read(line_fd, &level)) return 0;
  } else {
    uint32_t* base = g_base.load();
    if (!base) return 0;
    level = reg_read(base, kGplev0);
  }
  const uint32_t all = g_level_all.load();
  if ((level & all) == all) return 0;
  if ((level & all) == 0) return -1;
  for (int i = 0; i < kButtons; ++i) {
    const uint32_t bit = g_level_bit[i].load();
    if (bit && !(level & bit)) return i + 1;
  }
  return 0;
}

// Thread entry.
int gpio_thread() {
  if (!raise_run_flag(g_app.gpio_running)) return 1;
  int last = -1;
  int hold = 0;
  bool holding = false;
  for (;;) {
    const int s = read_buttons();
    if (s != last) {
      // One action per change of the decoded state: no auto-repeat, nothing
      // on release.
      holding = false;
      hold = 0;
      if (s == 1) menu_key(2);
      if (s == 2) menu_key(6);
      if (s == 3) menu_key(5);
      if (s == 4) {
        holding = true;
        hold = kHoldStep;
      }
      last = s;
    } else if (holding) {
      if (hold > kHoldLimit) break;
      hold += kHoldStep;
    }
    sleep_for_ns(kPollNs);
    if (!g_app.gpio_running.load()) return 1;
  }
  puts("shutdown....");
  end_run_for_power_off();
  // The power-off sequence ends the process; a test's stand-in may return.
  service_power_off();
  return 1;
}
