// CAPUSB_test: a self-check export for clients of the library (byte-wise
// sum without carries).
#include <cstdint>

#include "include/capusb.h"

extern "C" int32_t CAPUSB_test(const uint32_t* a, const uint32_t* b, uint32_t* result) {
  // Byte by byte, lowest byte first, reading each input byte just before it
  // is used: a result word that overlaps a or b then sees the bytes already
  // written, exactly as the sum is defined.
  const auto* pa = reinterpret_cast<const uint8_t*>(a);
  const auto* pb = reinterpret_cast<const uint8_t*>(b);
  auto* pr = reinterpret_cast<uint8_t*>(result);
  for (int significance = 0; significance < 4; ++significance) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const int i = significance;
#else
    const int i = 3 - significance;
#endif
    pr[i] = static_cast<uint8_t>(pa[i] + pb[i]);
  }
  return 0x12345678;
}
