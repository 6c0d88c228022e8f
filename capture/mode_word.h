// The board record, the mode table unpacked from it and the FPGA mode
// register word built from that table; the rate-code rule and the run-time
// rate change, with the lock that keeps that change off the board while the
// capture loop sets it up.
#pragma once

#include <cstdint>
#include <mutex>

constexpr uint32_t kDeviceRecordBytes = 128;
constexpr uint32_t kModeTableSize = 72;
constexpr uint8_t kDeviceRecordVersion = 0x66;  // the letter "f"

// Filled by the capture loop (read_device_record) before streaming starts;
// read by write_mode_word, which the input thread also reaches through
// change_rate_code once streaming has started (g_mode_lock orders the two).
extern uint8_t g_device_record[kDeviceRecordBytes];
extern uint8_t g_mode_table[kModeTableSize];

// Splits record bytes 64..87 into 72 values: each byte b gives b & 7,
// (b >> 3) & 7 and b >> 6. Entry m is table[12m .. 12m + 11].
void unpack_mode_table(const uint8_t* record, uint8_t* table);

// S(k) of a two-bit value in capture mode `mode`: 1 << k, and in mode 3 that
// value spread to (s << 2) | (s >> 2), unmasked, as the mode-3 design reads
// its clock-phase fields.
uint32_t mode_scale(uint32_t k, int32_t mode);

// The ModeWord of capture mode `mode` (entry `mode` of `table`) with the
// layout code `code` in bits 26-29.
uint32_t build_mode_word(int32_t mode, const uint8_t* table, uint8_t code);

// Reads and checks the board record, fills g_mode_table. Capture loop only.
// 1 on success, 0 after printing the reason.
int read_device_record();

// Builds the ModeWord from decode_mode, the ModeTable and fpga_rate_code and
// writes it through the register port. Returns 1.
int write_mode_word();

// Rate-code rule: the layout code (2, 4 or 14) for the layout, the
// high-frame-rate setting and the capture mode; *limit_30fps_out receives the
// limit_30fps value that goes with it. Changes no shared state: the caller
// stores limit_30fps and hands the code to change_rate_code (the capture loop
// stores both itself at start).
uint8_t rate_code_for(int32_t layout, int32_t high_frame_rate_on, int32_t mode, int32_t* limit_30fps_out);

// Run-time change of the rate code (input or GPIO thread, through the
// services record): when code differs from fpga_rate_code, stores it and,
// while the board streams, resets the decoder, rewrites the mode register and
// re-enables the stream. Before streaming starts the capture loop applies the
// rule itself, so then only the code is stored and the board is left alone.
void change_rate_code(uint8_t code);

// Held by the capture loop from the rate-code rule to the start of streaming
// and around the stream stop, and by change_rate_code: so the input thread
// never issues a register write while the capture loop itself talks to the
// board's command endpoints, and a rate change can never fall between the
// capture loop's mode write and its decoder reset.
extern std::mutex g_mode_lock;

// Written under g_mode_lock by the capture loop: 1 while the stream runs
// and the board takes run-time mode writes.
extern bool g_mode_writes_allowed;
