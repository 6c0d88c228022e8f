// The pixel extraction's copies built for SSSE3 (x86 only): the 16-byte
// kernels, whose 24-bit unpacking takes pshufb there.
#include "capture/extract_copy.h"

#if QV_EXTRACT_SSSE3
namespace extract_kernels {
namespace {

template <class L>
__attribute__((flatten, target("ssse3"))) void copy(uint8_t* dst, const Source& s, int orientation) {
  copy_oriented<L>(dst, s, orientation);
}

}  // namespace

void copy_ssse3(Kernel kernel, uint8_t* dst, const Source& s, int orientation) {
  switch (kernel) {
    case Kernel::plain565: copy<Plain565>(dst, s, orientation); break;
    case Kernel::combined565_lower: copy<Combined565<0>>(dst, s, orientation); break;
    case Kernel::combined565_upper: copy<Combined565<1>>(dst, s, orientation); break;
    case Kernel::rgb888: copy<Rgb888>(dst, s, orientation); break;
  }
}

}  // namespace extract_kernels
#endif
