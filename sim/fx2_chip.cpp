// The board's FX2: identities, descriptors, load request and CPUCS.
#include "sim/fx2_chip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace sim {
namespace {
// Builds the descriptor bytes for either board identity and models firmware loading as a small
// state machine over a 64 KiB RAM image. An upload passes through three steps in order: a CPUCS
// write that holds the CPU, RAM writes that mark an image as loaded, and a CPUCS write that
// releases it. That release scans RAM for the packet size and reports the start to the caller.
constexpr unsigned kFx2RamScan = 0x4000;  // the FX2's 16 KiB program/data RAM
}  // namespace

std::vector<uint8_t> board_descriptors(uint16_t product, unsigned packet_size) {
  bool running = product == kRunningProduct;
  const uint8_t device[] = {18,
                            1,
                            0x00,
                            0x02,
                            0xFF,
                            0xFF,
                            0xFF,
                            64,
                            kBoardVendor & 0xFF,
                            kBoardVendor >> 8,
                            static_cast<uint8_t>(product & 0xFF),
                            static_cast<uint8_t>(product >> 8),
                            0x01,
                            0xA0,
                            0,
                            0,
                            0,
                            1};
  std::vector<uint8_t> d;
  d.reserve(sizeof device + 9 + 9 + 3 * 7);  // no reallocation while appending
  d.insert(d.end(), std::begin(device), std::end(device));
  uint8_t endpoints = running ? 3 : 0;
  // The total covers the configuration, interface and endpoint descriptors but not the 18 device
  // bytes: 18 for the bare chip, 39 with three endpoints.
  uint16_t total = static_cast<uint16_t>(9 + 9 + 7 * endpoints);
  const uint8_t config[] = {
      9, 2, static_cast<uint8_t>(total & 0xFF), static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50};
  const uint8_t interface[] = {9, 4, 0, 0, endpoints, 0xFF, 0xFF, 0xFF, 0};
  d.insert(d.end(), std::begin(config), std::end(config));
  d.insert(d.end(), std::begin(interface), std::end(interface));
  if (running) {
    const uint8_t eps[3] = {0x01, 0x81, 0x82};
    for (uint8_t ep : eps) {
      unsigned size = ep == 0x82 ? packet_size : 512;
      const uint8_t e[] = {7, 5, ep, 2, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8),
                           0};
      d.insert(d.end(), std::begin(e), std::end(e));
    }
  }
  return d;
}

void Fx2Chip::power_on(bool running) {
  std::fill(ram_.begin(), ram_.end(), 0);
  cpu_held_ = !running;
  image_loaded_ = false;
  packet_size_ = 0;
}

int Fx2Chip::load_request(bool in, uint32_t address, uint8_t* data, uint16_t length, bool may_start,
                          bool* started) {
  // Checked before any byte moves, so a stalled request changes nothing. Address 0xFFFF with
  // length 1 passes, with length 2 it stalls.
  if (address + length > 0x10000) return -EPIPE;
  if (in) {
    std::memcpy(data, &ram_[address], length);
    return length;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (address + i == kCpucs) {
      if (data[i] & 0x01) {
        cpu_held_ = true;
        // A repeated hold also discards the mark, so bytes uploaded before it no longer count as
        // an image.
        image_loaded_ = false;
      } else if (cpu_held_) {
        // The CPU is released even when may_start is false; a later start then needs a new hold
        // and upload.
        cpu_held_ = false;
        if (image_loaded_ && may_start) {
          packet_size_ = 0;
          static const uint8_t magic[4] = {'Q', 'V', 'F', 'W'};
          // The lowest match wins, and the bound keeps a + 6 inside the scanned range. Size bytes
          // 0x00, 0x02 give 512.
          for (unsigned a = 0; a + 7 <= kFx2RamScan; ++a) {
            if (std::memcmp(&ram_[a], magic, 4) == 0) {
              packet_size_ = ram_[a + 5] | (ram_[a + 6] << 8);
              break;
            }
          }
          *started = true;
        }
      }
    } else {
      ram_[address + i] = data[i];
      if (cpu_held_) image_loaded_ = true;
    }
  }
  return length;
}

std::vector<uint8_t> Fx2Chip::ram(uint16_t address, uint16_t length) const {
  // A range past the end is shortened, not refused: 0x20 bytes from 0xFFF0 return 16.
  size_t end = std::min<size_t>(size_t{address} + length, ram_.size());
  return std::vector<uint8_t>(ram_.begin() + address, ram_.begin() + static_cast<long>(end));
}

}  // namespace sim
