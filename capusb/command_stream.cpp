// The command buffer of the board firmware's endpoint 0x01 and its flush.
#include "capusb/command_stream.h"

#include "capusb/usbfs_transport.h"
#include "include/capusb.h"

CommandStream g_command_stream;

void command_append(uint8_t byte) {
  CommandStream& cs = g_command_stream;
  if (cs.fill_length < kCommandCapacity) cs.command[cs.fill_length++] = byte;
}

void command_append(const uint8_t* bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) command_append(bytes[i]);
}

void command_expect_reply(int32_t count) {
  CommandStream& cs = g_command_stream;
  cs.reply_length += count;
  if (cs.reply_length > kCommandCapacity) cs.reply_length = kCommandCapacity;
}

int flush_commands() {
  CommandStream& cs = g_command_stream;
  if (cs.fill_length == 0) return 1;
  const int32_t fill = cs.fill_length;
  const int32_t reply = cs.reply_length;
  cs.fill_length = 0;
  cs.reply_length = 0;
  const int32_t device = CAPUSB_get_current_device();
  if (device == 0) return 0;
  const int32_t written = bulk_write(device, kCommandEndpoint, cs.command, fill, kCommandTimeoutMs);
  // A short or failed write means the firmware did not get every command,
  // so the replies it owes are unknown: do not wait for them.
  if (written != fill) return 0;
  if (reply == 0) return 1;
  return bulk_read(device, kReplyEndpoint, cs.reply, reply, kCommandTimeoutMs) == reply;
}
