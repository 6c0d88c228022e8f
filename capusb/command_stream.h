// The host side of the board firmware's command endpoint: commands are
// collected in one 64-byte buffer (one full packet of endpoint 0x01) and
// sent with one bulk write; the replies of all commands of that write come
// back in one bulk read from endpoint 0x81.
//
// One process-wide record without a lock: each operation that uses it
// appends, flushes and leaves it empty before it returns, and no two such
// operations run at the same time (the caller's thread owns the board).
#pragma once

#include <cstdint>

struct CommandStream {
  uint8_t command[64];   // commands appended since the last flush
  int32_t fill_length;   // bytes used in command
  int32_t reply_length;  // bytes the next flush reads back
  uint8_t reply[64];     // the last reply read
};

extern CommandStream g_command_stream;

inline constexpr int32_t kCommandCapacity = 64;
inline constexpr uint32_t kCommandEndpoint = 0x01;
inline constexpr uint32_t kReplyEndpoint = 0x81;
inline constexpr uint32_t kCommandTimeoutMs = 1000;

// Appends bytes to the command buffer. Every block the operations build
// between two flushes fits; bytes that would not are dropped rather than
// written past the buffer.
void command_append(uint8_t byte);
void command_append(const uint8_t* bytes, int32_t count);

// Adds `count` bytes to the reply the next flush reads (capped at the
// reply buffer's size).
void command_expect_reply(int32_t count);

// Sends the buffer to endpoint 0x01 and, when the whole buffer went out and
// replies are due, reads them from endpoint 0x81 into the reply buffer.
// Both lengths are 0 afterwards whatever happened; a failed read leaves the
// reply buffer as it was. Nothing appended: nothing is sent. Without a
// current device nothing is sent either (descriptor 0 is no board).
// Returns 1 when the whole buffer went out and every reply byte due came
// back (or nothing was appended); 0 after a failed or short transfer or
// without a device, when the reply buffer is no answer to this flush.
int flush_commands();
