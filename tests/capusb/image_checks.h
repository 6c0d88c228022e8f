// Helpers of the resource tests: reading the source images and taking
// unpacked images apart (firmware record chains, Xilinx bit files).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace imagecheck {

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct FirmwareRecord {
  uint16_t field;
  uint16_t address;
  std::vector<uint8_t> data;
};

// The record chain from offset 8, up to the last-record flag; empty when
// the chain runs off the image.
inline std::vector<FirmwareRecord> firmware_records(const std::vector<uint8_t>& image) {
  std::vector<FirmwareRecord> records;
  size_t offset = 8;
  while (offset + 4 <= image.size()) {
    FirmwareRecord r;
    r.field = static_cast<uint16_t>(image[offset] << 8 | image[offset + 1]);
    r.address = static_cast<uint16_t>(image[offset + 2] << 8 | image[offset + 3]);
    size_t n = r.field & 0x7FFF;
    if (offset + 4 + n > image.size()) break;
    r.data.assign(image.begin() + static_cast<long>(offset + 4),
                  image.begin() + static_cast<long>(offset + 4 + n));
    records.push_back(r);
    offset += 4 + n;
    if (r.field & 0x8000) return records;
  }
  return {};
}

// Fields of a bit file after the 13-byte preamble, by tag ('e' last).
inline std::map<char, std::vector<uint8_t>> bit_fields(const std::vector<uint8_t>& image) {
  std::map<char, std::vector<uint8_t>> fields;
  size_t offset = 13;
  while (offset + 3 <= image.size()) {
    char tag = static_cast<char>(image[offset]);
    size_t length, start;
    if (tag == 'e') {
      if (offset + 5 > image.size()) break;
      length = size_t{image[offset + 1]} << 24 | size_t{image[offset + 2]} << 16 |
               size_t{image[offset + 3]} << 8 | image[offset + 4];
      start = offset + 5;
    } else {
      length = size_t{image[offset + 1]} << 8 | image[offset + 2];
      start = offset + 3;
    }
    if (start + length > image.size()) break;
    fields[tag].assign(image.begin() + static_cast<long>(start),
                       image.begin() + static_cast<long>(start + length));
    if (tag == 'e') break;
    offset = start + length;
  }
  return fields;
}

// The design byte after the sync word and "QVDESIGN", -1 if absent.
inline int design_byte(const std::vector<uint8_t>& config) {
  static const uint8_t sync[] = {0xAA, 0x99, 0x55, 0x66};
  for (size_t i = 0; i + 13 <= config.size(); ++i) {
    if (std::memcmp(&config[i], sync, 4) == 0) {
      if (std::memcmp(&config[i + 4], "QVDESIGN", 8) != 0) return -1;
      return config[i + 12];
    }
  }
  return -1;
}

}  // namespace imagecheck
