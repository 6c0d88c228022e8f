// The pixel extraction's copies built for the machine's baseline instruction
// set: 16-byte vectors (SSE2 on x86-64, NEON on the target).
#include "capture/extract_copy.h"

namespace extract_kernels {
namespace {

// Baseline x86-64 (SSE2) has no byte shuffle, so the 24-bit unpacking falls
// back to byte arithmetic here; extract_ssse3.cpp builds the same kernels
// for SSSE3. Other machines (the target's NEON has a byte table lookup)
// build only this copy.
template <class L>
__attribute__((flatten)) void copy(uint8_t* dst, const Source& s, int orientation) {
  copy_oriented<L>(dst, s, orientation);
}

}  // namespace

void copy_baseline(Kernel kernel, uint8_t* dst, const Source& s, int orientation) {
  switch (kernel) {
    case Kernel::plain565: copy<Plain565>(dst, s, orientation); break;
    case Kernel::combined565_lower: copy<Combined565<0>>(dst, s, orientation); break;
    case Kernel::combined565_upper: copy<Combined565<1>>(dst, s, orientation); break;
    case Kernel::rgb888: copy<Rgb888>(dst, s, orientation); break;
  }
}

}  // namespace extract_kernels
