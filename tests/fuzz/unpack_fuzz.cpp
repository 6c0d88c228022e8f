// Fuzz target for the resource unpacker: the input is the size of the area
// it unpacks into and a packed image. A read past the packed data or a
// write past the area stops the run. The result is compared with the run
// rules applied by hand: literal runs of (k & 0x7F) + 1 masked bytes, fill
// runs of k + 2 copies of one byte; a run that reaches past the packed data
// ends the image; an image longer than the area gives -1.
#include <cstring>
#include <vector>

#include "capusb/resources.h"
#include "tests/fuzz/harness.h"

namespace {

constexpr uint32_t kLargestArea = 262144;

// The run rules by hand, into a buffer kept across inputs.
const std::vector<uint8_t>& unpack_by_hand(const uint8_t* packed, size_t size) {
  static std::vector<uint8_t> out;
  out.clear();
  size_t at = 0;
  while (at < size) {
    const uint8_t k = packed[at];
    if (k & 0x80) {
      const size_t n = (k & 0x7Fu) + 1;
      if (at + 1 + n > size) break;
      for (size_t i = 0; i < n; ++i) out.push_back(packed[at + 1 + i] ^ kResourceMask);
      at += 1 + n;
    } else {
      if (at + 2 > size) break;
      out.insert(out.end(), k + 2u, packed[at + 1]);
      at += 2;
    }
  }
  return out;
}

}  // namespace

// Byte 0 picks the area: the firmware area, the bit-file area, the
// graphics area, or (with bytes 1-2) any size up to 64 KiB. The rest is
// the packed image, read in place: it ends where the input ends, so a read
// past it stops the run. The area is one buffer whose bytes beyond the
// size are poisoned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* const area = new uint8_t[kLargestArea];
  if (size < 1) return 0;
  static constexpr uint32_t kAreas[] = {8192, 131072, kLargestArea};
  uint32_t capacity = 0;
  size_t header = 1;
  if (data[0] % 4 < 3) {
    capacity = kAreas[data[0] % 4];
  } else {
    if (size < 3) return 0;
    capacity = uint32_t{data[1]} | uint32_t{data[2]} << 8;
    header = 3;
  }
  const uint8_t* packed = data + header;
  const size_t packed_size = size - header;
  ASAN_POISON_MEMORY_REGION(area + capacity, kLargestArea - capacity);

  const int32_t n = unpack_run_length(packed, static_cast<uint32_t>(packed_size), area, capacity);

  const std::vector<uint8_t>& want = unpack_by_hand(packed, packed_size);
  if (want.size() > capacity) {
    QV_FUZZ_CHECK(n == -1);
  } else {
    QV_FUZZ_CHECK(n == static_cast<int32_t>(want.size()));
    QV_FUZZ_CHECK(want.empty() || memcmp(area, want.data(), want.size()) == 0);
  }
  ASAN_UNPOISON_MEMORY_REGION(area, kLargestArea);
  return 0;
}
