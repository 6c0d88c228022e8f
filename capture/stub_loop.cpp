// Placeholder of the capture loop until it exists: the board is never
// found, so the capture loop ends at once.
#include <cstdio>

#include "app/app_state.h"
#include "capture/capture_loop.h"
#include "include/capusb.h"

int capture_loop() {
  if (CAPUSB_open(usb_packet_size.load()) == 0) {
    puts("device not found.");
    return 0;
  }
  return 0;
}

uint8_t rate_code_for(int32_t, int32_t, int32_t, int32_t* limit) {
  *limit = 0;
  return 14;
}
void change_rate_code(uint8_t) {}
int write_mode_word() { return 1; }
