// Placeholder of the transport, resources and board boot until they exist:
// no board is ever found.
#include "include/capusb.h"

extern "C" {
int32_t CAPUSB_open(int32_t) { return 0; }
int32_t CAPUSB_close(void) { return 0; }
int32_t CAPUSB_get_current_device(void) { return 0; }
int32_t CAPUSB_get_resource(uint32_t, void*) { return 0; }
}
