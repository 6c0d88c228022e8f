// Keyboard input: the input thread.
#pragma once

// Thread entry; the program run lasts as long as this thread. Returns 1.
int input_thread();
