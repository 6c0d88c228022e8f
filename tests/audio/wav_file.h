// Reads the WAV files ALSA's file plugin writes, for checking what the
// renderer stand-in played.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

struct WavFile {
  bool valid = false;
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;
  std::vector<uint8_t> data;  // the data chunk's bytes
};

WavFile read_wav(const std::string& path);

// An ALSA device string that plays into the null device and records every
// frame it is given into path as a WAV file.
std::string recording_device(const std::string& path);

}  // namespace qvtest
