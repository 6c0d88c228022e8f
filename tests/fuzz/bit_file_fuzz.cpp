// Fuzz target for the bit-file field walk: the input is a bit file image. The walk is compared with the field
// chain walked by hand: at most six fields from offset 13, 16-bit lengths,
// the last 'd' field's time as the stamp, the 'e' field's 32-bit length
// and data, all inside the image. The configuration on that image without
// a board sends nothing, sets the result words to zero and prints only "ERR: invalid fpga_code", and that
// only in the library's build when the walk fails.
#include <cstring>

#include "capusb/fpga_config.h"
#include "tests/fuzz/harness.h"

namespace {

// The walk by hand; false where the walk must fail.
bool walk_by_hand(const uint8_t* b, size_t size, BitFileFields* f) {
  uint32_t stamp = kNoConfigStamp;
  size_t off = 13;
  for (int field = 0; field < 6; ++field) {
    if (off >= size) return false;
    if (b[off] == 'e') {
      if (off + 5 > size) return false;
      const uint32_t n =
          uint32_t{b[off + 1]} << 24 | uint32_t{b[off + 2]} << 16 | uint32_t{b[off + 3]} << 8 | b[off + 4];
      if (static_cast<int32_t>(n) > 0 && off + 5 + n > size) return false;
      *f = BitFileFields{static_cast<uint32_t>(off + 5), static_cast<int32_t>(n), stamp};
      return true;
    }
    if (off + 3 > size) return false;
    const size_t length = size_t{b[off + 1]} << 8 | b[off + 2];
    if (b[off] == 'd') {
      if (off + 3 + 8 > size) return false;
      auto digit = [&](size_t i) { return static_cast<uint32_t>(b[off + 3 + i]) - 0x30; };
      stamp = 3600 * (10 * digit(0) + digit(1)) + 60 * (10 * digit(3) + digit(4)) + 10 * digit(6) + digit(7);
    }
    off += 3 + length;
  }
  return false;
}

}  // namespace

// The input is the image, read in place: it ends where the input ends, so
// a read past it stops the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* image, size_t size) {
  qvfuzz::take_stdout();
  const auto length = static_cast<uint32_t>(size);

  BitFileFields got{};
  const int walked = walk_bit_file(image, length, &got);
  BitFileFields want{};
  QV_FUZZ_CHECK(walked == (walk_by_hand(image, size, &want) ? 1 : 0));
  if (walked) {
    QV_FUZZ_CHECK(got.data_offset == want.data_offset && got.data_length == want.data_length &&
                  got.stamp == want.stamp);
    QV_FUZZ_CHECK(got.data_offset <= length);
    if (got.data_length > 0)
      QV_FUZZ_CHECK(got.data_offset + static_cast<uint64_t>(got.data_length) <= length);
  }

  uint32_t result[2] = {0xDEADBEEF, 0xDEADBEEF};
  QV_FUZZ_CHECK(spa3a_init(image, length, result) == 0);  // no board
  QV_FUZZ_CHECK(result[0] == 0 && result[1] == 0);
#ifdef CAPUSB_LIBRARY_BUILD
  QV_FUZZ_CHECK(qvfuzz::take_stdout() == (walked ? "" : "ERR: invalid fpga_code\n"));
#else
  QV_FUZZ_CHECK(qvfuzz::take_stdout().empty());
#endif
  return 0;
}
