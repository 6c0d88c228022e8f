// The header of a recording file (captures/rec-*.qvr), written by the
// recording writer and read by quillon_decode.
//
// File layout (little-endian):
//   0  8 bytes  "QVRECORD"
//   8  16 bits  version (1)
//  10  16 bits  header length in bytes (32); the stream starts there
//  12  8 bits   decode mode (1: 16-bit, 3: 24-bit)
//  13  8 bits   rate code (2, 4 or 14)
//  14  16 bits  0
//  16  32 bits  the board's sound sample rate in Hz
//  20  32 bits  start time, nanoseconds within its second
//  24  64 bits  start time, seconds since 1970 (UTC)
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char kRecordingMagic[8] = {'Q', 'V', 'R', 'E', 'C', 'O', 'R', 'D'};
constexpr uint16_t kRecordingVersion = 1;
constexpr uint32_t kRecordingHeaderBytes = 32;

struct RecordingHeader {
  int32_t mode = 1;
  int32_t code = 14;
  uint32_t sample_rate = 32500;
  int64_t start_s = 0;
  uint32_t start_ns = 0;
  uint32_t header_bytes = kRecordingHeaderBytes;  // where the stream starts
};

void encode_recording_header(const RecordingHeader& header, uint8_t out[kRecordingHeaderBytes]);

// What the first bytes of a file are.
enum class RecordingHeaderCheck {
  recording,    // a header of this version; *out filled
  not_one,      // no recording's magic: a raw stream dump
  unsupported,  // the magic with a newer version
  damaged,      // the magic with values no recording carries
};
RecordingHeaderCheck decode_recording_header(const uint8_t* bytes, size_t length, RecordingHeader* out);
