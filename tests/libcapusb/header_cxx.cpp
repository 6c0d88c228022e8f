// The public header compiles as C++ and gives the functions C linkage.
#include <capusb.h>

static_assert(sizeof(&CAPUSB_test) > 0, "declared");
extern "C" int32_t CAPUSB_close(void);
