// The capture loop: owns the board while the viewer runs, streams it into
// the frame decoder.
#pragma once

// Thread entry. 1 after a run that reached the clean-up, 0 when it ended
// early (no board, failed initial submission).
int capture_loop();
