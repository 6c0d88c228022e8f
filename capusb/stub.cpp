// Placeholder of the capture-device library until the usbfs transport and
// the board boot exist: no board is ever found.
#include "include/capusb.h"

extern "C" {
int32_t CAPUSB_open(int32_t) { return 0; }
int32_t CAPUSB_close(void) { return 0; }
int32_t CAPUSB_get_current_device(void) { return 0; }
int32_t CAPUSB_get_resource(uint32_t, void*) { return 0; }
int32_t CAPUSB_spa3a_init(uint8_t*, uint32_t result[2]) {
  result[0] = result[1] = 0;
  return 0;
}
int32_t CAPUSB_read_eeprom(uint8_t*) { return 0; }
int32_t CAPUSB_spa3a_port(int32_t, const uint8_t*, uint8_t*) { return 1; }
int32_t CAPUSB_fifo_start(void) { return 1; }
int32_t CAPUSB_fifo_stop(void) { return 1; }
int32_t CAPUSB_read_bulk(void*, int32_t) { return 0; }
int32_t CAPUSB_test(const uint32_t*, const uint32_t*, uint32_t*) { return 0x12345678; }
}
