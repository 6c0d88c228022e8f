// Device open and FX2 firmware boot (CAPUSB_open, CAPUSB_close,
// CAPUSB_get_current_device in include/capusb.h); internal hooks.
#pragma once

#include <cstdint>

// The pause between two looks for the re-enumerated board (one second per
// attempt), in nanoseconds. The default sleeps; the board simulator replaces
// it so tests never wait real seconds. nullptr restores the default. The
// library knows nothing of its caller's clock, so this stays its own seam.
using CapusbSleepFn = void (*)(int64_t nanoseconds);
void capusb_set_sleep_hook(CapusbSleepFn fn);

// Size of the library's firmware area; an image must unpack into it.
inline constexpr int32_t kFirmwareAreaSize = 8192;

// Writes the FirmwareRecord chain of an unpacked image (from offset 8) to
// the FX2's RAM with the load request, printing one dot per record. Returns
// 1 once the record with the last-record flag is written; 0 after printing
// "firmware load error (...)" for a record that failed or that the image
// does not hold whole.
int fx2_load_firmware(int32_t handle, const uint8_t* image, int32_t length);
