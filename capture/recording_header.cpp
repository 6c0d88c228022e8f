/*
 * Packs a RecordingHeader into the bytes that open a recording, and unpacks and checks them again.
 * Both directions move integers byte by byte through put_le and get_le, so the layout depends
 * neither on the host's byte order nor on struct padding. The decoder fills *out only once every
 * check has passed.
 */
#include "capture/recording_header.h"

#include <cstring>

namespace {

void put_le(uint8_t* at, uint64_t v, int bytes) {
  for (int b = 0; b < bytes; ++b) at[b] = static_cast<uint8_t>(v >> (8 * b));
}

uint64_t get_le(const uint8_t* at, int bytes) {
  uint64_t v = 0;
  // Starts at the highest byte: 20 00 (hex) gives 0 first, then 0x20 = 32.
  for (int b = bytes - 1; b >= 0; --b) v = v << 8 | at[b];
  return v;
}

}  // namespace

void encode_recording_header(const RecordingHeader& h, uint8_t out[kRecordingHeaderBytes]) {
  // Also sets bytes 14 and 15, which no later line writes.
  memset(out, 0, kRecordingHeaderBytes);
  memcpy(out, kRecordingMagic, sizeof kRecordingMagic);
  put_le(out + 8, kRecordingVersion, 2);
  put_le(out + 10, kRecordingHeaderBytes, 2);
  out[12] = static_cast<uint8_t>(h.mode);
  out[13] = static_cast<uint8_t>(h.code);
  put_le(out + 16, h.sample_rate, 4);
  put_le(out + 20, h.start_ns, 4);
  put_le(out + 24, static_cast<uint64_t>(h.start_s), 8);
}

RecordingHeaderCheck decode_recording_header(const uint8_t* bytes, size_t length, RecordingHeader* out) {
  if (length < sizeof kRecordingMagic || memcmp(bytes, kRecordingMagic, sizeof kRecordingMagic) != 0) {
    return RecordingHeaderCheck::not_one;
  }
  if (length < kRecordingHeaderBytes) return RecordingHeaderCheck::damaged;
  const auto version = static_cast<uint32_t>(get_le(bytes + 8, 2));
  // Tested before the other fields, so a newer file is unsupported even if its values would fail
  // the checks below.
  if (version > kRecordingVersion) return RecordingHeaderCheck::unsupported;
  RecordingHeader h;
  h.header_bytes = static_cast<uint32_t>(get_le(bytes + 10, 2));
  h.mode = bytes[12];
  h.code = bytes[13];
  h.sample_rate = static_cast<uint32_t>(get_le(bytes + 16, 4));
  h.start_ns = static_cast<uint32_t>(get_le(bytes + 20, 4));
  h.start_s = static_cast<int64_t>(get_le(bytes + 24, 8));
  const bool format_ok = (h.mode == 1 && (h.code == 2 || h.code == 4 || h.code == 14)) ||
                         (h.mode == 3 && (h.code == 2 || h.code == 4));
  if (version == 0 || h.header_bytes < kRecordingHeaderBytes || !format_ok || h.sample_rate == 0 ||
      h.sample_rate > 1000000 || h.start_ns > 999999999) {
    return RecordingHeaderCheck::damaged;
  }
  *out = h;
  return RecordingHeaderCheck::recording;
}
