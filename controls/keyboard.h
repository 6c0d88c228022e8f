// Keyboard input: the input thread.
#pragma once

#include <cstddef>

// Thread entry; the program run lasts as long as this thread. Returns 1.
int input_thread();

// --- The pieces behind the entry, with their outside paths and descriptors
// as parameters so tests can use fixture lists, pipes and pseudo-terminals.

// Finds the keyboard's handler line in the input device list at list_path
// and writes its event device path ("/dev/input/eventN") into path. Reads
// the whole list; a number that reaches the end of what was read counts as
// cut and is not taken. Prints the discovery messages. 1 when found.
int keyboard_device_path(const char* list_path, char* path, size_t size);

// The descriptor of the keyboard's event device (read-only), or 0.
int find_keyboard(const char* list_path);

// The thread's body on fd: the grabbed event device when device_mode is 1
// (fd is closed at the end), else a terminal whose settings are switched to
// non-canonical, no-echo input and restored at the end.
int input_thread_on(int fd, int device_mode);
