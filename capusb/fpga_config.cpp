// FPGA configuration: bit file field walk, ConfigStamp, IDCODE check,
// StatusRecord read/store and the CFG_IN sequence of the Spartan-3A. Any
// transfer of the sequence that fails or comes back short ends it with 0.
//
// Called from the thread that owns the board (the capture loop).
#include "capusb/fpga_config.h"

#include <cstdio>

#include "capusb/command_stream.h"
#include "capusb/jtag.h"
#include "capusb/stop_hook.h"
#include "include/capusb.h"

namespace {

// Spartan-3A JTAG instructions (6 bits).
constexpr uint8_t kIrIdcode = 0x09;
constexpr uint8_t kIrJprogram = 0x0B;
constexpr uint8_t kIrCfgIn = 0x05;
constexpr uint8_t kIrIscDisable = 0x16;
constexpr uint8_t kIrBypass = 0x3F;
constexpr uint8_t kIrJstart = 0x0C;
constexpr uint32_t kExpectedIdcode = 0x02210093;

constexpr uint8_t kOpenOperation = 0x64;
constexpr uint8_t kCloseOperation = 0x65;
constexpr uint8_t kReadStatus = 0x70;
constexpr uint8_t kStoreStatus = 0x71;

// The first 13 bytes of a bit file (its fixed header) are not examined.
constexpr uint32_t kFirstField = 13;
constexpr int kMaxFields = 6;

uint32_t digit(uint8_t byte) { return static_cast<uint32_t>(byte) - 0x30; }

void invalid_fpga_code() {
  // The viewer's own images always carry an 'e' field; only the library
  // tells its client what went wrong.
#ifdef CAPUSB_LIBRARY_BUILD
  puts("ERR: invalid fpga_code");
#endif
}

// Ends the sequence after a transfer failed or came back short: one line
// naming the step. No stamp is stored, so the next call configures again.
// A transfer that broke because the run is being stopped (main closes the
// device behind a capture loop that does not end in time) is no fault of
// the board's: the configuration ends quietly then.
int32_t sequence_failed(const char* step) {
  if (!capusb_stop_requested()) printf("ERR: fpga configuration failed (%s).\n", step);
  return 0;
}

}  // namespace

int walk_bit_file(const uint8_t* image, uint32_t image_length, BitFileFields* fields) {
  uint32_t stamp = kNoConfigStamp;
  uint32_t off = kFirstField;
  for (int field = 0; field < kMaxFields; ++field) {
    if (off >= image_length) return 0;
    const uint32_t left = image_length - off;
    const uint8_t tag = image[off];
    if (tag == 'e') {
      if (left < 5) return 0;
      const uint32_t n = (uint32_t{image[off + 1]} << 24) | (uint32_t{image[off + 2]} << 16) |
                         (uint32_t{image[off + 3]} << 8) | image[off + 4];
      const int32_t signed_n = static_cast<int32_t>(n);
      if (signed_n > 0 && n > left - 5) return 0;
      fields->data_offset = off + 5;
      fields->data_length = signed_n;
      fields->stamp = stamp;
      return 1;
    }
    if (left < 3) return 0;
    const uint32_t length = (uint32_t{image[off + 1]} << 8) | image[off + 2];
    if (tag == 'd') {
      // "HH:MM:SS"; the digits are taken as they are, not validated.
      if (left - 3 < 8) return 0;
      const uint8_t* t = image + off + 3;
      stamp = 3600 * (10 * digit(t[0]) + digit(t[1])) + 60 * (10 * digit(t[3]) + digit(t[4])) +
              10 * digit(t[6]) + digit(t[7]);
    }
    off += 3 + length;
  }
  return 0;
}

int32_t spa3a_init(const uint8_t* image, uint32_t image_length, uint32_t result[2]) {
  result[0] = 0;
  result[1] = 0;
  BitFileFields fields;
  if (!walk_bit_file(image, image_length, &fields)) {
    invalid_fpga_code();
    return 0;
  }
  // Descriptor 0 is no board: without a current device nothing is sent.
  if (CAPUSB_get_current_device() == 0) return 0;
  // A zero or negative length carries no data: no data bytes are sent.
  const int32_t data_length = fields.data_length > 0 ? fields.data_length : 0;
  const uint8_t* data = image + fields.data_offset;

  CommandStream& cs = g_command_stream;
  command_append(kOpenOperation);
  jtag_reset();
  jtag_idle(2);
  if (!flush_commands()) return sequence_failed("start");

  // The IDCODE is read twice; the second read is the one checked.
  for (int pass = 0; pass < 2; ++pass) {
    jtag_load_ir(kIrIdcode);
    jtag_read_dr(4);
    if (!flush_commands()) return sequence_failed("IDCODE read");
  }
  const uint32_t idcode = uint32_t{cs.reply[0]} | (uint32_t{cs.reply[1]} << 8) |
                          (uint32_t{cs.reply[2]} << 16) | (uint32_t{cs.reply[3]} << 24);
  if (idcode != kExpectedIdcode) {
    puts("ERR: invalid fpga_code");
    return 0;
  }

  command_append(kReadStatus);
  command_expect_reply(16);
  // A record that did not arrive whole is no record: nothing of it may be
  // handed out or written back.
  if (!flush_commands()) return sequence_failed("status read");
  uint8_t status[16];
  for (int i = 0; i < 16; ++i) status[i] = cs.reply[i];
  result[0] = uint32_t{status[0]} | (uint32_t{status[1]} << 8) | (uint32_t{status[2]} << 16) |
              (uint32_t{status[3]} << 24);
  result[1] = uint32_t{status[4]} | (uint32_t{status[5]} << 8) | (uint32_t{status[6]} << 16) |
              (uint32_t{status[7]} << 24);
  const uint32_t loaded_stamp = uint32_t{status[8]} | (uint32_t{status[9]} << 8) |
                                (uint32_t{status[10]} << 16) | (uint32_t{status[11]} << 24);

  const bool up_to_date = fields.stamp == loaded_stamp;
  if (!up_to_date) {
    jtag_idle(2);
    jtag_load_ir(kIrJprogram);
    jtag_load_ir(kIrCfgIn);
    command_append(0x66);
    command_append(0x64);
    jtag_load_ir(kIrCfgIn);
    if (!flush_commands()) return sequence_failed("program");

    const uint8_t zeros[4] = {0, 0, 0, 0};
    if (!jtag_write_dr(4, zeros)) return sequence_failed("configuration data");
    jtag_load_ir(kIrCfgIn);
    if (!flush_commands()) return sequence_failed("configuration data");
    // The bits of each byte are reversed on their way into the command
    // buffer; the caller's image stays as it is.
    const int sent = jtag_write_dr_msb_first(data_length, data);
    // Called off half-way: the FPGA holds no design, so no stamp is stored
    // and the next configuration starts over. A stop is not a failure to
    // report.
    if (capusb_stop_requested()) return 0;
    if (!sent) return sequence_failed("configuration data");

    jtag_load_ir(kIrIscDisable);
    jtag_idle(2);
    jtag_load_ir(kIrBypass);
    const uint8_t zero = 0;
    if (!jtag_write_dr(1, &zero)) return sequence_failed("start-up");

    jtag_load_ir(kIrJstart);
    jtag_idle(2);
    jtag_load_ir(kIrBypass);
    jtag_load_ir(kIrBypass);
    if (!flush_commands()) return sequence_failed("start-up");
  }

  // Store the record: the firmware's own eight bytes back, then this bit
  // file's stamp; bytes 12-15 are not read by anyone and go out as 0. Only
  // a sequence that got this far without a failed transfer stores a stamp,
  // and the result line follows the store, so "done" and "skip" are said
  // only of a board that took every byte.
  uint8_t store[18];
  store[0] = kStoreStatus;
  for (int i = 0; i < 8; ++i) store[1 + i] = status[i];
  for (int i = 0; i < 4; ++i) store[9 + i] = static_cast<uint8_t>(fields.stamp >> (8 * i));
  for (int i = 0; i < 4; ++i) store[13 + i] = 0;
  store[17] = kCloseOperation;
  command_append(store, 18);
  if (!flush_commands()) return sequence_failed("status store");
  puts(up_to_date ? "configuration skip." : "configuration done.");
  return 1;
}

extern "C" int32_t CAPUSB_spa3a_init(uint8_t* image, uint32_t result[2]) {
  // The export is given no length: the walk assumes the 1 MiB window, so
  // a damaged 'e' length beyond it is refused before anything is sent.
  return spa3a_init(image, kMaxBitFileLength, result);
}
