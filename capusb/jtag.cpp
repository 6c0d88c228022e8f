// JTAG building blocks: TAP walks encoded as TMS/TDI pairs for the board
// firmware's clock commands 0x60 (clock) and 0x61 (clock and capture TDO).
#include "capusb/jtag.h"

#include "capusb/command_stream.h"
#include "capusb/stop_hook.h"

namespace {

constexpr uint8_t kClock = 0x60;
constexpr uint8_t kClockRead = 0x61;
constexpr int32_t kMaxPairs = 31;  // 2 + 2 x 31 = 64 bytes, one full packet

// Run-Test/Idle x5, Select-DR-Scan, Capture-DR, Shift-DR.
constexpr uint8_t kEnterShiftDr[4] = {kClock, 0x01, 0x20, 0xFF};
// From Exit1-DR: Update-DR, then Run-Test/Idle for the remaining six cycles.
constexpr uint8_t kLeaveExit1Dr[4] = {kClock, 0x01, 0x01, 0xFF};

// Entry v is v with bit 0 as bit 7 and so on: the pairs clock each TDI
// byte least significant bit first.
struct BitReverseTable {
  uint8_t entry[256];
  constexpr BitReverseTable() : entry() {
    for (int v = 0; v < 256; ++v) {
      uint8_t r = 0;
      for (int b = 0; b < 8; ++b) r = static_cast<uint8_t>(r | (((v >> b) & 1) << (7 - b)));
      entry[v] = r;
    }
  }
};
constexpr BitReverseTable kBitReverse;

int write_dr(int32_t n, const uint8_t* data, bool msb_first) {
  command_append(kEnterShiftDr, 4);
  if (!flush_commands()) return 0;
  for (int32_t i = 0; i < n; ++i) {
    if (i % kMaxPairs == 0) {
      // A whole design is thousands of writes; a stop asked for meanwhile
      // ends the shift here and the exit block below leaves the TAP idle.
      if (capusb_stop_requested()) break;
      const int32_t left = n - i;
      command_append(kClock);
      command_append(static_cast<uint8_t>(left < kMaxPairs ? left : kMaxPairs));
    }
    // Only the very last bit leaves Shift-DR, so the register is updated
    // once, after all n bytes.
    command_append(i == n - 1 ? 0x80 : 0x00);
    command_append(msb_first ? kBitReverse.entry[data[i]] : data[i]);
    if (i % kMaxPairs == kMaxPairs - 1 || i == n - 1) {
      if (!flush_commands()) return 0;
    }
  }
  command_append(kLeaveExit1Dr, 4);
  return flush_commands();
}

}  // namespace

void jtag_reset() {
  const uint8_t block[4] = {kClock, 0x01, 0xFF, 0xFF};
  command_append(block, 4);
}

void jtag_idle(int32_t pairs) {
  command_append(kClock);
  command_append(static_cast<uint8_t>(pairs));
  for (int32_t i = 0; i < pairs; ++i) {
    command_append(0x00);
    command_append(0xFF);
  }
}

void jtag_load_ir(uint8_t ir) {
  // Pair 1, TMS 0x30: Run-Test/Idle x4, Select-DR-Scan, Select-IR-Scan,
  // Capture-IR, Shift-IR. Pair 2, TMS 0x60: six instruction bits, the last
  // with TMS high (Exit1-IR), then Update-IR and Run-Test/Idle; the two
  // spare TDI bits stay high.
  const uint8_t block[6] = {kClock, 0x02, 0x30, 0xFF, kClock, static_cast<uint8_t>(0xC0 | (ir & 0x3F))};
  command_append(block, 6);
}

void jtag_read_dr(int32_t n) {
  command_append(kEnterShiftDr, 4);
  command_append(kClockRead);
  command_append(static_cast<uint8_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    // The last of the n x 8 cycles leaves Shift-DR for Exit1-DR.
    command_append(i == n - 1 ? 0x80 : 0x00);
    command_append(0xFF);
  }
  command_append(kLeaveExit1Dr, 4);
  command_expect_reply(n);
}

int jtag_write_dr(int32_t n, const uint8_t* data) { return write_dr(n, data, false); }

int jtag_write_dr_msb_first(int32_t n, const uint8_t* data) { return write_dr(n, data, true); }

int jtag_exchange_dr(int32_t bits, const uint8_t* input, uint8_t* output) {
  if (bits < 1 || bits > 244) return 0;
  command_append(kEnterShiftDr, 4);
  flush_commands();

  // k + 1 pairs cover the a data bits plus the two cycles that follow them.
  const int32_t k = (bits + 3) / 8;
  CommandStream& cs = g_command_stream;
  command_append(kClockRead);
  command_append(static_cast<uint8_t>(k + 1));
  const int32_t first_pair = cs.fill_length;
  for (int32_t j = 0; j <= k; ++j) {
    command_append(0x00);
    command_append(input[j]);
  }
  // Cycle a-1 shifts the last data bit and leaves Shift-DR (Exit1-DR);
  // cycle a reaches Update-DR; the rest, TMS low, go to Run-Test/Idle.
  cs.command[first_pair + 2 * ((bits - 1) / 8)] |= static_cast<uint8_t>(1u << ((bits - 1) % 8));
  cs.command[first_pair + 2 * (bits / 8)] |= static_cast<uint8_t>(1u << (bits % 8));
  command_expect_reply(k + 1);
  flush_commands();

  // The input has been consumed into the command buffer, so output may be
  // the same area.
  const int32_t out_bytes = (bits - 1) / 8 + 1;
  for (int32_t i = 0; i < out_bytes; ++i) output[i] = cs.reply[i];
  return 1;
}
