// Fuzz target for the header of a recording, as quillon_decode reads it
// from the first bytes of a file (which may be shorter than a header).
// Checked: a header is taken only with the magic, a version this tool
// reads, a stream format the viewer records, a sound rate and a start time
// in range, and a stream that starts after the header; what is taken
// written back gives the same header; a file without the magic is a raw
// dump; nothing is written to the result unless a header is taken.
#include <cstring>
#include <vector>

#include "capture/recording_header.h"
#include "tests/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so a read past the bytes given trips the address sanitizer.
  const std::vector<uint8_t> bytes(data, data + size);
  RecordingHeader got;
  got.mode = -1;
  const RecordingHeaderCheck check = decode_recording_header(bytes.data(), bytes.size(), &got);

  const bool magic =
      size >= sizeof kRecordingMagic && memcmp(data, kRecordingMagic, sizeof kRecordingMagic) == 0;
  QV_FUZZ_CHECK(magic == (check != RecordingHeaderCheck::not_one));
  if (check != RecordingHeaderCheck::recording) {
    QV_FUZZ_CHECK(got.mode == -1);
    return 0;
  }
  QV_FUZZ_CHECK(size >= kRecordingHeaderBytes);
  const uint32_t version = data[8] | data[9] << 8;
  QV_FUZZ_CHECK(version >= 1 && version <= kRecordingVersion);
  QV_FUZZ_CHECK((got.mode == 1 && (got.code == 2 || got.code == 4 || got.code == 14)) ||
                (got.mode == 3 && (got.code == 2 || got.code == 4)));
  QV_FUZZ_CHECK(got.sample_rate >= 1 && got.sample_rate <= 1000000);
  QV_FUZZ_CHECK(got.start_ns <= 999999999);
  QV_FUZZ_CHECK(got.header_bytes >= kRecordingHeaderBytes);

  // Written back (with this version's own header length), read again.
  uint8_t again[kRecordingHeaderBytes];
  encode_recording_header(got, again);
  RecordingHeader back;
  QV_FUZZ_CHECK(decode_recording_header(again, sizeof again, &back) == RecordingHeaderCheck::recording);
  QV_FUZZ_CHECK(back.mode == got.mode && back.code == got.code && back.sample_rate == got.sample_rate &&
                back.start_ns == got.start_ns && back.start_s == got.start_s &&
                back.header_bytes == kRecordingHeaderBytes);
  return 0;
}
