// FPGA configuration from a Xilinx bit file over JTAG (CFG_IN), skipped when
// the board firmware's status record shows the same design stamp.
#pragma once

#include <cstdint>

// Seconds since midnight of a bit file's build time ('d' field); the stamp
// of a bit file without a 'd' field before its 'e' field. No time of day
// gives it (the largest is 86399).
inline constexpr uint32_t kNoConfigStamp = 0xFFFFFFFE;

// What the field walk finds in a bit file image.
struct BitFileFields {
  uint32_t data_offset;  // first configuration data byte ('e' tag + 5)
  int32_t data_length;   // the 'e' length N as a signed 32-bit number
  uint32_t stamp;        // ConfigStamp
};

// Walks at most six fields from offset 13 and fills `fields`. Returns 0 when
// no 'e' field is among them or a field, or the 'e' data, reaches past
// image_length; nothing outside the image is read.
int walk_bit_file(const uint8_t* image, uint32_t image_length, BitFileFields* fields);

// CAPUSB_spa3a_init with the image's length known: a bit file whose 'e'
// length reaches past the image fails like one without an 'e' field, before
// anything is sent. Without a current device it returns 0 and sends
// nothing. The image is only read: its data bytes are bit-reversed on their
// way into the command buffer. A transfer that fails or comes back short
// ends the sequence with 0 and the line "ERR: fpga configuration failed
// (<step>)."; no stamp is stored then, and "configuration done." or
// "configuration skip." is printed only once the stamp was stored. Called
// by the capture loop with the length the unpacker returned. A
// configuration called off through the stop hook (capusb/stop_hook.h)
// returns 0 without a line and stores no stamp.
int32_t spa3a_init(const uint8_t* image, uint32_t image_length, uint32_t result[2]);

// The largest image the export assumes when it is given no length: no
// Spartan-3A bit file comes near it (the largest device of the family
// takes well under 1 MiB), so a longer 'e' length is a damaged file.
inline constexpr uint32_t kMaxBitFileLength = 1u << 20;
