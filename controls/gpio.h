// GPIO push-buttons: set-up, release, reading and the GPIO thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Main: takes the button lines from the kernel's GPIO character device, or
// where the kernel has none for the processor's GPIO controller, maps the
// register block and configures the pins. 1 on success, 0 on failure
// (buttons then read as not pressed).
int gpio_setup();
void gpio_release();

// 0 nothing pressed (or no mapping), 1 menu, 2 select, 3 enter, 4 power,
// -1 all four lines low.
int read_buttons();

// Thread entry. Polls the buttons every 33,333 us (the services' sleep,
// core/services.h), feeds the menu, and once the power button has been held
// about 2.5 s runs the services' power-off (which ends the process; when a
// test's stand-in returns, so does the thread).
int gpio_thread();

// --- The pieces behind the entries above, with their outside paths and
// waits as parameters so tests can use fixture files and a file-backed
// register block.

// Register offsets in the GPIO block.
constexpr int kGpfsel0 = 0x00;
constexpr int kGplev0 = 0x34;
constexpr int kGppud = 0x94;
constexpr int kGppudclk0 = 0x98;
constexpr int kGppudclk1 = 0x9C;
// The BCM2711 has no GPPUD clocking; two bits per pin (01 pull-up) in four
// registers of sixteen pins each.
constexpr int kGpioPupPdnCntrl0 = 0xE4;
constexpr size_t kGpioBlockBytes = 4096;
constexpr off_t kBcm2836GpioBase = 0x3F200000;

// How a register block sets its pulls: the GPPUD control clocked into the
// pins (BCM2835, BCM2836, BCM2837), or the BCM2711's per-pin registers.
enum class GpioPulls { clocked, bcm2711 };

struct GpioBlock {
  const char* path;
  off_t offset;
  GpioPulls pulls = GpioPulls::clocked;
};

// The processor, from the device tree's compatible list or, without a
// device tree, the new-style revision code in the cpuinfo text.
enum class GpioSoc { unknown, bcm2835, bcm2836, bcm2837, bcm2711, newer };
GpioSoc gpio_soc(const char* dt_compatible_path, const char* cpuinfo_path);

// 1 when gpio_soc names a BCM2836 or BCM2837.
int gpio_is_bcm2836_or_2837(const char* dt_compatible_path, const char* cpuinfo_path);

// Which register block may be mapped: the GPIO-only device where the kernel
// offers it (with the BCM2711's pull registers on that processor; never on
// a later one, whose GPIO block has another layout), else the physical
// window at 0x3F200000 on a BCM2836/BCM2837, else none (returns 0).
int gpio_choose_block(const char* gpiomem_path, const char* dt_compatible_path, const char* cpuinfo_path,
                      GpioBlock* out);

// Maps 4096 bytes of the block and configures the pins; settle (when not
// null) replaces the short waits of the clocked pull-up sequence.
using GpioSettle = void (*)(void* context);
int gpio_setup_block(const GpioBlock& block, GpioSettle settle, void* context);
// The same for a block with clocked pulls.
int gpio_setup_at(const char* device_path, off_t offset, GpioSettle settle, void* context);

// Where gpio_setup looks: the GPIO character devices through the seam of
// gpio_chip_seam.h, then these files for the register map.
struct GpioSources {
  const char* gpiomem_path;        // "/dev/gpiomem"
  const char* dt_compatible_path;  // "/proc/device-tree/compatible"
  const char* cpuinfo_path;        // "/proc/cpuinfo"
  GpioSettle settle;               // nullptr: the real waits
  void* context;
};
int gpio_setup_from(const GpioSources& sources);

// How the buttons are read after set-up: 0 none, 1 character device,
// 2 register map.
int gpio_access();
