// Capture mode and rate code shared by the capture loop, the decoder, the
// render loop and the menu's rate change.
#include "capture/capture_state.h"

std::atomic<int32_t> decode_mode{1};
std::atomic<uint8_t> fpga_rate_code{14};
