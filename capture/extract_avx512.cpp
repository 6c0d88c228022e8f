// The pixel extraction's copies built for AVX-512 with byte and word
// permutes: the kernels over 64-byte vectors (lane tiles of 16 lines,
// 64-byte stores for 32-bit texels).
// The kernel helpers that pass 32- and 64-byte vectors are only ever
// inlined into this copy, so the calling convention for such vectors on
// machines without AVX never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "capture/extract_copy.h"

#if QV_EXTRACT_AVX2
#include "capture/extract_vec64.h"

namespace extract_kernels {
namespace {

template <class L>
__attribute__((flatten, target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void copy(uint8_t* dst,
                                                                                   const Source& s,
                                                                                   int orientation) {
  copy_oriented<L>(dst, s, orientation);
}

}  // namespace

void copy_avx512(Kernel kernel, uint8_t* dst, const Source& s, int orientation) {
  switch (kernel) {
    case Kernel::plain565: copy<Plain565Z>(dst, s, orientation); break;
    case Kernel::combined565_lower: copy<Combined565Z<0>>(dst, s, orientation); break;
    case Kernel::combined565_upper: copy<Combined565Z<1>>(dst, s, orientation); break;
    case Kernel::rgb888: copy<Rgb888Z>(dst, s, orientation); break;
  }
}

}  // namespace extract_kernels
#endif
