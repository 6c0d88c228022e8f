// Placeholder of the JTAG command stream, FPGA configuration, register
// port, EEPROM and FIFO operations until they exist.
#include "include/capusb.h"

extern "C" {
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
