// Builds Xilinx bit file images for the configuration tests: the 13-byte
// header, tagged fields, and an 'e' field whose data carries a sync word and
// the design tag our development designs put right after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bitfile {

using Bytes = std::vector<uint8_t>;

inline Bytes header() {
  return {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
}

inline void add_field(Bytes& image, char tag, const std::string& content) {
  image.push_back(static_cast<uint8_t>(tag));
  image.push_back(static_cast<uint8_t>(content.size() >> 8));
  image.push_back(static_cast<uint8_t>(content.size()));
  image.insert(image.end(), content.begin(), content.end());
}

// 'e' field with the given data; length_field overrides the stored length.
inline void add_data(Bytes& image, const Bytes& data, int64_t length_field = -1) {
  const uint32_t n =
      length_field < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(length_field);
  image.push_back('e');
  for (int s = 24; s >= 0; s -= 8) image.push_back(static_cast<uint8_t>(n >> s));
  image.insert(image.end(), data.begin(), data.end());
}

// Dummy words, sync word, "QVDESIGN" and the mode byte, then `extra` bytes
// of design data that never contain the sync word.
inline Bytes design_data(int mode, int extra = 300) {
  Bytes d = {0xFF,
             0xFF,
             0xFF,
             0xFF,
             0xAA,
             0x99,
             0x55,
             0x66,
             'Q',
             'V',
             'D',
             'E',
             'S',
             'I',
             'G',
             'N',
             static_cast<uint8_t>(mode)};
  uint32_t x = 12345u + static_cast<uint32_t>(mode);
  for (int i = 0; i < extra; ++i) {
    x = x * 1103515245u + 12345u;
    d.push_back(static_cast<uint8_t>((x >> 16) & 0x3F));  // < 0x40: no 0xAA/0x99 bytes
  }
  return d;
}

// An ordinary bit file: 'a' design, 'b' part, 'c' date, 'd' time, 'e' data.
inline Bytes standard(const std::string& time = "12:34:56", int mode = 1, int extra = 300) {
  Bytes image = header();
  add_field(image, 'a', std::string("qv_capture_mode") + char('0' + mode) + ".ncd");
  add_field(image, 'b', "3s50avq100");
  add_field(image, 'c', "2026/12/16");
  add_field(image, 'd', time);
  add_data(image, design_data(mode, extra));
  return image;
}

}  // namespace bitfile
