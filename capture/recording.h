// Recording of the board's stream: every byte the capture loop reaps, in
// order, into "captures/rec-YYYYMMDD-HHMMSS.qvr" behind a small header. The
// capture loop only copies the bytes into a bounded buffer; a writer thread
// of its own takes them to the disk, so the capture never waits for it. A
// new capture mode or rate code ends the file and starts the next one; a
// buffer that fills (a disk too slow) or a failing write (a full disk) ends
// the recording, and the file stays whole up to its last complete write.
//
// The file's header: capture/recording_header.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "capture/recording_header.h"

// Settings that tests change; the viewer keeps the defaults. Set before the
// writer thread starts.
struct RecordingSettings {
  // The buffer between the capture loop and the disk (at most 32 MiB): about
  // 1.4 s of the fastest stream (both screens in every frame, 23.4 MB/s).
  std::atomic<uint32_t> buffer_bytes{32u << 20};
  // How often the writer looks for new bytes while it records.
  std::atomic<int64_t> poll_ns{10000000};
};
extern RecordingSettings g_recording_settings;

// Main, as a run starts: starts the writer thread. 0 when it could not (or
// the writer of the last run was left behind and still runs): the run then
// records nothing, and the key says so.
int recording_writer_start();

// Main, the interrupt shutdown and the power-off sequence, once the capture
// loop has ended (or was given up on): a recording under way stops as by the
// key (the bytes taken so far are written), and the writer thread ends.
// Waits at most wait_ns; true when the thread has ended.
bool recording_writer_stop(int64_t wait_ns);

// Input thread (key r): starts a recording, or stops the one under way.
void recording_toggle();

// Capture loop's thread, for every reaped transfer, in order: copies the
// bytes into the writer's buffer while a recording is under way. Never
// waits, allocates or touches a file.
void recording_take(const uint8_t* data, uint32_t length);

// Capture loop's thread, as it ends: no more bytes come, so a recording
// under way stops.
void recording_stream_ended();

// 1 while a recording takes bytes (for tests and the status).
int recording_active();
