// The files the viewer keeps of what the board shows (screenshots and
// recordings): the folder "captures" in the folder the viewer started in,
// free names made from the local time, and the disk calls and clocks they go
// through, which tests replace.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

// The calls a screenshot or a recording makes on the disk, and the clocks
// they read. Each entry has the meaning (and the errno on failure) of the
// system call of its name. Set before the writer threads start; the defaults
// are the real calls.
struct CaptureDisk {
  int (*make_dir)(const char* path, mode_t mode);
  int (*open_file)(const char* path, int flags, mode_t mode);
  ssize_t (*write_file)(int fd, const void* data, size_t length);
  int (*truncate_file)(int fd, off_t length);
  int (*sync_file)(int fd);
  int (*close_file)(int fd);
  int (*remove_file)(const char* path);
  // Nanoseconds on the clock (CLOCK_REALTIME for names and the recording's
  // start time, CLOCK_MONOTONIC for lengths).
  int64_t (*clock_ns)(clockid_t clock);
};
extern CaptureDisk g_capture_disk;

// The real calls, for a test's stand-in to fall back on.
CaptureDisk real_capture_disk();

// A capture file's name as the console shows it ("captures/shot-....png",
// relative to the start folder) and as it is opened (absolute).
struct CaptureFileName {
  char shown[96];
  char path[1200];
};

// Writer threads: creates a new file "captures/<prefix>-YYYYMMDD-HHMMSS.<ext>"
// under start_dir, the time being `wall_ns` (CLOCK_REALTIME) in local time,
// with "-2", "-3", ... before the extension when the name is taken; makes
// the folder when it is missing. Returns the descriptor (write only), or -1
// with errno set; `name` then holds the name that failed (or the folder).
int create_capture_file(const char* prefix, const char* extension, int64_t wall_ns, CaptureFileName* name);

// Writes all bytes through g_capture_disk, going on after EINTR and short
// writes. false with errno set (ENOSPC for a write that stores nothing).
bool write_capture_bytes(int fd, const uint8_t* data, size_t length);
