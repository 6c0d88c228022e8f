// Device open and FX2 firmware boot (CAPUSB_open, CAPUSB_close,
// CAPUSB_get_current_device in include/capusb.h); internal hooks.
#pragma once

#include <cstdint>

// The pause between two looks for the re-enumerated board (one second per
// attempt). The default sleeps; the board simulator replaces it so tests
// never wait real seconds. nullptr restores the default.
using CapusbSleepFn = void (*)(unsigned seconds);
void capusb_set_sleep_hook(CapusbSleepFn fn);

// Size of the library's firmware area; an image must unpack into it.
inline constexpr int32_t kFirmwareAreaSize = 8192;
