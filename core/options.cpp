// Storage of the option values and the board's identity.
#include "core/options.h"

std::atomic<int32_t> colour_mode{colour_mode_of(setting_default(SettingKind::colour_mode))};
std::atomic<int32_t> usb_packet_size{512};
std::atomic<int32_t> sample_rate{32500};
std::atomic<int32_t> audio_output{setting_default(SettingKind::audio_output)};

ButtonPins g_button_pins{19, 9, 27, 3};

std::atomic<uint32_t> cpu_serial{0};

char start_dir[kStartDirSize];
