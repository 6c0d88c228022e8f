// The capture loop: owns the board while the viewer runs, streams it into
// the frame decoder. Also the rate-code rule that the menu re-applies.
#pragma once

#include <cstdint>

// Thread entry. 1 after a run that reached the clean-up, 0 when it ended
// early (no board, failed initial submission).
int capture_loop();

// Rate-code rule: the layout code (2, 4 or 14) for the layout, the
// high-frame-rate setting and the capture mode; *limit_30fps_out receives the
// limit_30fps value that goes with it. Changes no shared state: the caller
// stores limit_30fps and hands the code to change_rate_code (the capture loop
// stores both itself at start).
uint8_t rate_code_for(int32_t layout, int32_t high_frame_rate_on, int32_t mode, int32_t* limit_30fps_out);

// Run-time change of the rate code (input thread): when code differs from
// fpga_rate_code, stores it and, while the board streams, resets the
// decoder, rewrites the mode register and re-enables the stream. Before
// streaming starts the capture loop applies the rule itself, so then only
// the code is stored and the board is left alone.
void change_rate_code(uint8_t code);

// Builds the ModeWord from decode_mode, the ModeTable and fpga_rate_code and
// writes it through the register port. Returns 1.
int write_mode_word();
