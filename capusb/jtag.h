// JTAG building blocks over the command stream. The board firmware takes
// raw TMS/TDI levels: a pair of bytes (TMS, TDI) drives eight TCK cycles,
// bit i of each byte in cycle i, so bit strings go out and come back least
// significant bit first. All TAP state handling is here. Every block starts
// and ends in Run-Test/Idle, except jtag_reset (ends in Test-Logic-Reset).
//
// Called from the thread that owns the board (see command_stream.h).
#pragma once

#include <cstdint>

// Eight cycles with TMS high: Test-Logic-Reset from any state.
void jtag_reset();

// n pairs of TMS low, TDI high: n x 8 cycles in Run-Test/Idle.
void jtag_idle(int32_t pairs);

// Loads the 6-bit instruction ir into the FPGA's instruction register.
void jtag_load_ir(uint8_t ir);

// Reads the low n x 8 bits of the selected data register (1 <= n <= 27 so
// that the block fits the buffer); adds n to the reply length. The caller
// flushes.
void jtag_read_dr(int32_t n);

// Shifts n bytes into the selected data register, byte 0 first, each byte
// least significant bit first; flushes on its own (entry, at most 31 bytes
// per write, exit). n <= 0 sends only the entry and exit blocks. Returns 1
// when every flush succeeded; 0 at the first that did not, after which
// nothing more is sent. A stop asked for through the stop hook
// (capusb/stop_hook.h) ends the data early; the exit block is still sent.
int jtag_write_dr(int32_t n, const uint8_t* data);

// The same with each byte's bit order reversed on its way into the command
// buffer, so that every byte of data reaches the register most significant
// bit first (the order of the FPGA's configuration logic). data is only
// read.
int jtag_write_dr_msb_first(int32_t n, const uint8_t* data);

// Shifts `bits` bits (1 to 244) through the selected data register and
// copies the (bits + 7) / 8 bytes that came out to output. input holds
// (bits + 3) / 8 + 1 bytes and may be the same area as output. Returns 0
// and sends nothing for a bit count outside 1..244, else 1.
int jtag_exchange_dr(int32_t bits, const uint8_t* input, uint8_t* output);
