// Layout of one fuzz input, shared by the target and the corpus generator:
// a 4-byte header choosing the format and how the bytes are handed over,
// then the stream bytes.
#pragma once

#include <cstdint>

namespace qvfuzz {

constexpr uint32_t kHeaderBytes = 4;

// Byte 0: bit 0 mode (0: 1, 1: 3); bits 1-2 code index into kCodes (3:
// the byte's upper bits as a raw code).
// Byte 1: orientation index into kOrientations (byte % 6); bit 7 picks the
// baseline extraction kernels.
// Byte 2: bits 0-2 chunk class into kChunkLimits; bits 3-7 L: when not 0,
// zero bytes are fed first so the stream starts L * 12000 + 2 * byte 1
// bytes before the ring's end and its frames wrap.
// Byte 3: bits 0-6 sound capacity seed, bit 7 a decoder reset half-way.
constexpr uint8_t kCodes[3] = {2, 4, 14};
constexpr int32_t kOrientations[6] = {0, 1, 2, 3, 4, -1};
constexpr uint32_t kChunkLimits[8] = {1, 17, 496, 977, 4096, 16384, 65536, 1048576};

inline uint8_t header_byte0(int mode, int code) {
  int index = code == 2 ? 0 : code == 4 ? 1 : 2;
  return static_cast<uint8_t>((mode == 3 ? 1 : 0) | index << 1);
}

}  // namespace qvfuzz
