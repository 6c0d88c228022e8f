// The board's FX2 as both simulated transports show it (the usbfs model
// behind the seam and the usbredir front-end of the kernel lane): its two
// identities, the descriptors of the bare chip and of the running firmware,
// and the chip's own load request: RAM upload and download by address, and
// CPUCS (0xE600), whose bit 0 holds the 8051 in reset. Releasing the CPU
// with an image loaded since the hold starts the firmware.
//
// Not thread-safe: each transport guards its chip with its own lock.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

constexpr uint16_t kBoardVendor = 0x0752;
constexpr uint16_t kBareProduct = 0x8613;     // the FX2 waits for firmware
constexpr uint16_t kRunningProduct = 0xF2C0;  // the board firmware runs
constexpr uint16_t kCpucs = 0xE600;

// Device descriptor (18 bytes) followed by the configuration with one
// vendor-class interface; the running firmware's interface has the bulk
// endpoints 0x01, 0x81 and 0x82 (0x82 with `packet_size`, the others 512).
std::vector<uint8_t> board_descriptors(uint16_t product, unsigned packet_size);

class Fx2Chip {
 public:
  // Power-on: RAM cleared; the CPU held in reset unless the board already
  // runs its firmware.
  void power_on(bool running);

  // The load request (vendor 0xA0, value = address) with `length` bytes:
  // `in` copies RAM into data, otherwise data goes into RAM and CPUCS.
  // Returns length, or -EPIPE (a stall) when the range leaves the 64 KiB
  // space. Sets *started when a CPUCS write released the CPU with an image
  // loaded since the hold and `may_start` (no firmware start under way).
  int load_request(bool in, uint32_t address, uint8_t* data, uint16_t length, bool may_start, bool* started);

  // Packet size announced by the image the chip last started (development
  // images carry "QVFW" and the size at offset 5), 0 if unknown.
  unsigned firmware_packet_size() const { return packet_size_; }
  bool cpu_held() const { return cpu_held_; }
  std::vector<uint8_t> ram(uint16_t address, uint16_t length) const;

 private:
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(0x10000, 0);
  bool cpu_held_ = true;
  bool image_loaded_ = false;
  unsigned packet_size_ = 0;
};

}  // namespace sim
