// Board record check, mode table unpacking, the FPGA mode register word, the
// rate-code rule and the run-time rate-code change.
#include "capture/mode_word.h"

#include <cstdio>

#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "include/capusb.h"

uint8_t g_device_record[kDeviceRecordBytes];
uint8_t g_mode_table[kModeTableSize];
std::mutex g_mode_lock;
bool g_mode_writes_allowed = false;

void unpack_mode_table(const uint8_t* record, uint8_t* table) {
  for (uint32_t j = 0; j < 24; ++j) {
    const uint8_t b = record[64 + j];
    table[3 * j] = b & 7;
    table[3 * j + 1] = (b >> 3) & 7;
    table[3 * j + 2] = b >> 6;
  }
}

uint32_t mode_scale(uint32_t k, int32_t mode) {
  uint32_t s = 1u << (k & 3);
  if (mode == 3) s = (s << 2) | (s >> 2);
  return s;
}

uint32_t build_mode_word(int32_t mode, const uint8_t* table, uint8_t code) {
  // Only entries 1 and 3 exist on the board; anything else reads entry 1.
  const uint8_t* e = table + 12 * (mode == 3 ? 3 : 1);
  uint32_t w = 0;
  w |= e[0] & 7u;
  w |= (e[1] & 7u) << 3;
  w |= mode_scale(e[2], mode) << 6;
  w |= (e[3] & 7u) << 10;
  w |= (e[4] & 7u) << 13;
  w |= mode_scale(e[5], mode) << 16;
  w |= (e[6] & 7u) << 20;
  w |= (e[7] & 7u) << 23;
  w |= (code & 0xFu) << 26;
  return w;
}

int read_device_record() {
  if (!CAPUSB_read_eeprom(g_device_record)) {
    puts("ERR: read eeprom error.");
    return 0;
  }
  if (g_device_record[8] != kDeviceRecordVersion) {
    printf("ERR: eeprom version error(%d).\n", g_device_record[8]);
    return 0;
  }
  unpack_mode_table(g_device_record, g_mode_table);
  return 1;
}

int write_mode_word() {
  const uint32_t word = build_mode_word(decode_mode.load(), g_mode_table, fpga_rate_code.load());
  // 48 bits through USER1: the word, then a 16-bit field the designs ignore
  // (kept 0). The port reads up to 7 input bytes and writes back 6, so one
  // 8-byte area serves as both; what comes back is not used.
  uint8_t data[8] = {static_cast<uint8_t>(word),
                     static_cast<uint8_t>(word >> 8),
                     static_cast<uint8_t>(word >> 16),
                     static_cast<uint8_t>(word >> 24),
                     0,
                     0,
                     0,
                     0};
  CAPUSB_spa3a_port(48, data, data);
  return 1;
}

uint8_t rate_code_for(int32_t layout, int32_t high_frame_rate_on, int32_t mode, int32_t* limit_30fps_out) {
  int32_t limit = high_frame_rate_on ? 0 : 1;
  uint8_t code;
  if (layout == 0) {
    code = 2;
  } else if (mode == 3) {
    // The 24-bit design has no both-screens layout; it alternates screens.
    limit = 1;
    code = 4;
  } else {
    code = limit ? 4 : 14;
  }
  if (limit_30fps_out) *limit_30fps_out = limit;
  return code;
}

void change_rate_code(uint8_t code) {
  std::lock_guard<std::mutex> hold(g_mode_lock);
  if (code == fpga_rate_code.load()) return;
  fpga_rate_code = code;
  // Before streaming the capture loop applies the rule itself from the
  // current settings; after it the board is closed. Only a running stream
  // needs the decoder reset and the register write.
  if (!g_mode_writes_allowed) return;
  request_decoder_reset(code);
  write_mode_word();
  set_stream_enabled(1);
}
