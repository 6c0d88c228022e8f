// The render side as the kernel lane's guest program plays it: the few
// display calls of the capture loop and the extraction, without a display
// (the guest links the capture-device, capture and app code statically and
// none of the GL or sound code).
#pragma once

#include <cstdint>

void guest_set_screen_layout(int32_t layout);
int32_t guest_shown_colour_mode();
