// The pixel extraction's copies built for AVX2: the kernels over 32-byte
// vectors (row blocks of 8 or 16 pixels, lane tiles of 8 or 16 lines with
// 32-byte stores).
// The kernel helpers that pass 32- and 64-byte vectors are only ever
// inlined into this copy, so the calling convention for such vectors on
// machines without AVX never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "capture/extract_copy.h"

#if QV_EXTRACT_AVX2
#include "capture/extract_vec32.h"

namespace extract_kernels {
namespace {

template <class L>
__attribute__((flatten, target("avx2"))) void copy(uint8_t* dst, const Source& s, int orientation) {
  copy_oriented<L>(dst, s, orientation);
}

}  // namespace

void copy_avx2(Kernel kernel, uint8_t* dst, const Source& s, int orientation) {
  switch (kernel) {
    case Kernel::plain565: copy<Plain565W>(dst, s, orientation); break;
    case Kernel::combined565_lower: copy<Combined565W<0>>(dst, s, orientation); break;
    case Kernel::combined565_upper: copy<Combined565W<1>>(dst, s, orientation); break;
    case Kernel::rgb888: copy<Rgb888W>(dst, s, orientation); break;
  }
}

}  // namespace extract_kernels
#endif
