// The rate-code rule, the mode table unpacking and the FPGA mode register
// word, as tables of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/capture_loop.h"
#include "capture/mode_word.h"

namespace {

struct RateCase {
  int32_t layout;
  int32_t high_frame_rate;
  int32_t mode;
  uint8_t code;
  int32_t limit;
};

TEST(RateCodeRule, Table) {
  const RateCase cases[] = {
      // Layout 0: upper screen only in both modes; the limit follows the
      // high-frame-rate setting alone, also in mode 3.
      {0, 0, 1, 2, 1},
      {0, 1, 1, 2, 0},
      {0, 0, 3, 2, 1},
      {0, 1, 3, 2, 0},
      // Mode 1 with both screens: 14 at 60 frames per second, else 4.
      {1, 1, 1, 14, 0},
      {1, 0, 1, 4, 1},
      {3, 1, 1, 14, 0},
      {2, 0, 1, 4, 1},
      // Mode 3 with both screens: always 4 and the 30 fps limit.
      {1, 1, 3, 4, 1},
      {1, 0, 3, 4, 1},
      {3, 1, 3, 4, 1},
  };
  for (const RateCase& c : cases) {
    int32_t limit = -1;
    EXPECT_EQ(rate_code_for(c.layout, c.high_frame_rate, c.mode, &limit), c.code)
        << "layout " << c.layout << " hfr " << c.high_frame_rate << " mode " << c.mode;
    EXPECT_EQ(limit, c.limit) << "layout " << c.layout << " hfr " << c.high_frame_rate << " mode " << c.mode;
  }
}

TEST(ModeScale, BothModes) {
  const uint32_t mode1[] = {0x1, 0x2, 0x4, 0x8};
  const uint32_t mode3[] = {0x4, 0x8, 0x11, 0x22};
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(mode_scale(k, 1), mode1[k]) << k;
    EXPECT_EQ(mode_scale(k, 3), mode3[k]) << k;
  }
}

TEST(ModeTable, UnpacksThreeFieldsPerByte) {
  uint8_t record[128] = {};
  for (int j = 0; j < 24; ++j) record[64 + j] = static_cast<uint8_t>(0x11 * j + 7);
  record[63] = 0xFF;  // outside the packed area: must not leak in
  record[88] = 0xFF;
  uint8_t table[72];
  unpack_mode_table(record, table);
  for (int j = 0; j < 24; ++j) {
    const uint8_t b = record[64 + j];
    EXPECT_EQ(table[3 * j], b & 7) << j;
    EXPECT_EQ(table[3 * j + 1], (b >> 3) & 7) << j;
    EXPECT_EQ(table[3 * j + 2], b >> 6) << j;
  }
  // Entry 3 comes from record bytes 76..79.
  record[76] = 0xC5;  // 5, 0, 3
  unpack_mode_table(record, table);
  EXPECT_EQ(table[36], 5);
  EXPECT_EQ(table[37], 0);
  EXPECT_EQ(table[38], 3);
}

struct WordCase {
  const char* name;
  int32_t mode;
  uint8_t b0, b1, b2;  // the entry's first three record bytes
  uint8_t code;
  uint32_t word;
};

TEST(ModeWord, Table) {
  const WordCase cases[] = {
      {"all zero, mode 1, code 14", 1, 0x00, 0x00, 0x00, 14, (1u << 6) | (1u << 16) | (14u << 26)},
      {"all zero, mode 3, code 4", 3, 0x00, 0x00, 0x00, 4, (4u << 6) | (4u << 16) | (4u << 26)},
      // E0 = 5, E1 = 2, E2 = 1 / E3 = 3, E4 = 6, E5 = 0 / E6 = 7, E7 = 1.
      {"mode 1 fields", 1, 0x55, 0x33, 0x0F, 2,
       5u | (2u << 3) | (0x2u << 6) | (3u << 10) | (6u << 13) | (0x1u << 16) | (7u << 20) | (1u << 23) |
           (2u << 26)},
      // The mode-3 case: byte 76 with E[2] = 2 sets bits 6 and 10, bit 10
      // ORed over E[3] = 2 from byte 77 (bits 10-12 = 010 | 001 = 011).
      {"mode 3, E2 = 2 over E3", 3, 0x80, 0x02, 0x00, 4,
       (0x11u << 6) | (2u << 10) | (0x4u << 16) | (4u << 26)},
      // E5 = 3 in mode 3 gives 0x22 << 16: bits 17 and 21, the latter ORed
      // over E6.
      {"mode 3, E5 = 3 over E6", 3, 0x00, 0xC0, 0x04, 4,
       (0x4u << 6) | (0x22u << 16) | (4u << 20) | (4u << 26)},
      {"mode 1, E2 = 3, E5 = 3", 1, 0xC0, 0xC0, 0x00, 14, (0x8u << 6) | (0x8u << 16) | (14u << 26)},
  };
  for (const WordCase& c : cases) {
    uint8_t record[128] = {};
    record[8] = 0x66;
    const int base = 64 + 4 * c.mode;
    record[base] = c.b0;
    record[base + 1] = c.b1;
    record[base + 2] = c.b2;
    // The other mode's entry is filled so that reading the wrong one shows.
    const int other = 64 + 4 * (c.mode == 3 ? 1 : 3);
    record[other] = record[other + 1] = record[other + 2] = 0xFF;
    uint8_t table[72];
    unpack_mode_table(record, table);
    EXPECT_EQ(build_mode_word(c.mode, table, c.code), c.word) << c.name;
  }
}

}  // namespace
