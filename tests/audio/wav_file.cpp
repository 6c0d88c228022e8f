// WAV reading for the audio tests.
#include "tests/audio/wav_file.h"

#include <fstream>
#include <iterator>

namespace qvtest {

namespace {

// Loads a whole WAV file into memory and walks its chunks up to the first data chunk, reading
// numbers as little-endian. A missing, foreign or truncated file gives a result with valid left
// false.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened to unsigned before the shift, as 0x80 or more moved up 24 bits does
  // not fit a signed int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

WavFile read_wav(const std::string& path) {
  WavFile wav;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
      std::string(bytes.begin() + 8, bytes.begin() + 12) != "WAVE") {
    return wav;
  }
  bool have_format = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
    const uint32_t size = le32(bytes, at + 4);
    const size_t body = at + 8;
    if (body + size > bytes.size()) return wav;
    if (id == "fmt " && size >= 16) {
      wav.channels = le16(bytes, body + 2);
      wav.rate = le32(bytes, body + 4);
      wav.bits = le16(bytes, body + 14);
      have_format = true;
    } else if (id == "data") {
      wav.data.assign(bytes.begin() + static_cast<long>(body),
                      bytes.begin() + static_cast<long>(body + size));
      // Samples that come before any format chunk are kept but not marked valid.
      wav.valid = have_format;
      return wav;
    }
    // Chunks are padded to an even length: a body of 5 bytes is followed by one pad byte.
    at = body + size + (size & 1);
  }
  return wav;
}

std::string recording_device(const std::string& path) { return "tee:null,'" + path + "',wav"; }

}  // namespace qvtest
