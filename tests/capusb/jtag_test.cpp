// Command stream and JTAG building blocks: the exact bytes each block puts
// on endpoint 0x01, how flushes split them, and how replies come back.
#include <gtest/gtest.h>

#include <functional>

#include "bulk_recorder.h"
#include "capusb/command_stream.h"
#include "capusb/jtag.h"

using bulkrec::Bytes;
using bulkrec::hex;

namespace {

// Drives the command-stream and JTAG functions against a recorder that stands in for the board,
// then compares bytes, transfer order and return values. The JTAG blocks append to the global
// g_command_stream and add to its reply_length; flush_commands sends the buffer in one write and
// reads the due reply in one read. jtag_write_dr and jtag_exchange_dr flush by themselves, so
// their tests look at the recorded writes instead of the buffer. The helper here copies the
// pending bytes, which works only before a flush, since a flush sets fill_length back to 0.
// Replies and faults have to be scripted before the flush that meets them.
Bytes appended() {
  return Bytes(g_command_stream.command, g_command_stream.command + g_command_stream.fill_length);
}

// A 0x60 command is a count followed by that many pairs of a TMS byte and a TDI byte, clocked
// lowest bit first. A 0x61 command has the same shape but brings back one reply byte per pair, so
// only the read_dr cases raise reply_length. In load_ir the six instruction bits are topped up
// with two ones: 0x09 becomes 0xC9 and 0x3F becomes 0xFF.
TEST(JtagBlocks, AppendExactBytesWithoutTalkingToTheBoard) {
  struct Case {
    const char* name;
    std::function<void()> block;
    const char* bytes;
    int reply;
  };
  const Case cases[] = {
      {"reset", [] { jtag_reset(); }, "60 01 FF FF", 0},
      {"idle 2", [] { jtag_idle(2); }, "60 02 00 FF 00 FF", 0},
      {"load_ir BYPASS", [] { jtag_load_ir(0x3F); }, "60 02 30 FF 60 FF", 0},
      {"load_ir IDCODE", [] { jtag_load_ir(0x09); }, "60 02 30 FF 60 C9", 0},
      {"load_ir masks to 6 bits", [] { jtag_load_ir(0xC2); }, "60 02 30 FF 60 C2", 0},
      {"read_dr 4", [] { jtag_read_dr(4); }, "60 01 20 FF 61 04 00 FF 00 FF 00 FF 80 FF 60 01 01 FF", 4},
      {"read_dr 1", [] { jtag_read_dr(1); }, "60 01 20 FF 61 01 80 FF 60 01 01 FF", 1},
  };
  for (const Case& c : cases) {
    bulkrec::Scope scope;
    c.block();
    EXPECT_EQ(appended(), hex(c.bytes)) << c.name;
    EXPECT_EQ(g_command_stream.reply_length, c.reply) << c.name;
    // Appending alone must not cause a transfer; callers rely on this to join several blocks into
    // one write.
    EXPECT_TRUE(bulkrec::rec().log.empty()) << c.name;
  }
}

TEST(CommandStream, FlushWithNothingAppendedSendsAndReadsNothing) {
  bulkrec::Scope scope;
  g_command_stream.reply_length = 4;  // a reply alone does not make a flush talk
  flush_commands();
  EXPECT_TRUE(bulkrec::rec().log.empty());
}

// The first read_dr appends 4 + 10 + 4 = 18 bytes and the second 4 + 4 + 4 = 12, which gives the
// single write of 30 bytes. Their replies add up to 4 + 1 = 5 and arrive back to back, in the
// order the blocks were appended.
TEST(CommandStream, FlushSendsTheBufferAndReadsTheSummedReplyInOneRead) {
  bulkrec::Scope scope;
  bulkrec::rec().replies.push_back(hex("11 22 33 44 55"));
  jtag_read_dr(4);
  jtag_read_dr(1);
  flush_commands();
  const auto& log = bulkrec::rec().log;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].endpoint, 0x01u);
  EXPECT_EQ(log[0].timeout, 1000u);
  EXPECT_EQ(log[0].data.size(), 30u);
  EXPECT_EQ(log[1].endpoint, 0x81u);
  EXPECT_EQ(log[1].length, 5u);
  EXPECT_EQ(log[1].timeout, 1000u);
  EXPECT_EQ(Bytes(g_command_stream.reply, g_command_stream.reply + 5), hex("11 22 33 44 55"));
  EXPECT_EQ(g_command_stream.fill_length, 0);
  EXPECT_EQ(g_command_stream.reply_length, 0);
}

// Both rounds break write number 0, first with an error and then with a short count. Either way
// the board cannot be relied on to answer, so the queued reply must stay unread.
TEST(CommandStream, FailedOrShortWriteSkipsTheReadAndClearsBothLengths) {
  for (bool fail : {true, false}) {
    bulkrec::Scope scope;
    if (fail)
      bulkrec::rec().fail_write = 0;
    else
      bulkrec::rec().short_write = 0;
    bulkrec::rec().replies.push_back(hex("AA BB CC DD"));
    // A marker that differs from the first scripted reply byte, 0xAA, so a read that happened
    // anyway would show.
    g_command_stream.reply[0] = 0x5A;
    testing::internal::CaptureStderr();
    jtag_read_dr(4);
    flush_commands();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bulkrec::reads(), 0) << fail;
    // One write only: a broken flush is not sent again.
    EXPECT_EQ(bulkrec::writes().size(), 1u);
    EXPECT_EQ(g_command_stream.fill_length, 0);
    EXPECT_EQ(g_command_stream.reply_length, 0);
    EXPECT_EQ(g_command_stream.reply[0], 0x5A) << "reply buffer keeps its earlier content";
    // Only the failed write prints the error line; a short one is reported without it.
    EXPECT_EQ(err.find("ERR: bulk_write") != std::string::npos, fail);
  }
}

// Unlike after a broken write, the read is attempted here, and its failure must leave the reply
// buffer as it was. A caller therefore cannot tell a fresh reply from an old one by looking at the
// buffer and has to use the result of flush_commands.
TEST(CommandStream, FailedReadLeavesTheEarlierReply) {
  bulkrec::Scope scope;  // no scripted reply: the read times out
  g_command_stream.reply[0] = 0x77;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  jtag_read_dr(1);
  flush_commands();
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bulkrec::reads(), 1);
  EXPECT_EQ(g_command_stream.reply[0], 0x77);
  // The endpoint prefix goes to standard output with no line end, while the error text goes to
  // standard error, so the two streams are captured separately.
  EXPECT_EQ(out, "ERR ep=81: ");
}

// The result is 1 only if the write went out whole and, when a reply is due, the read came back
// whole too. A short transfer counts as a failure in both directions.
TEST(CommandStream, FlushSaysWhetherTheWholeExchangeWentThrough) {
  struct Case {
    const char* name;
    int reply;  // bytes due
    void (*arm)(bulkrec::Recorder&);
    int result;
  };
  const Case cases[] = {
      {"write only", 0, [](bulkrec::Recorder&) {}, 1},
      {"write and read", 4, [](bulkrec::Recorder&) {}, 1},
      {"failed write", 0, [](bulkrec::Recorder& r) { r.fail_write = 0; }, 0},
      {"short write", 0, [](bulkrec::Recorder& r) { r.short_write = 0; }, 0},
      {"failed read", 4, [](bulkrec::Recorder& r) { r.fail_read = 0; }, 0},
      {"short read", 4, [](bulkrec::Recorder& r) { r.short_read = 0; }, 0},
  };
  for (const Case& c : cases) {
    bulkrec::Scope scope;
    c.arm(bulkrec::rec());
    bulkrec::rec().replies.push_back(hex("01 02 03 04"));
    // A reply count of 0 picks jtag_idle, which expects nothing back, so those flushes end after
    // the write.
    c.reply ? jtag_read_dr(c.reply) : jtag_idle(2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(flush_commands(), c.result) << c.name;
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Both lengths go back to 0 on failure as well; otherwise the next flush would send the stale
    // commands again and expect too many reply bytes.
    EXPECT_EQ(g_command_stream.fill_length, 0) << c.name;
    EXPECT_EQ(g_command_stream.reply_length, 0) << c.name;
  }
}

// Distinct values make a lost, repeated or swapped byte visible. The largest size used here is 62,
// which ends at 0xDD, so the values do not wrap.
Bytes counting(int n) {
  Bytes data(n);
  for (int i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  return data;
}

// One 0x60 command of `count` pairs carrying data[first..]; TMS 0x80 on the
// register's last byte.
Bytes data_command(const Bytes& data, int first, int count) {
  Bytes out = {0x60, static_cast<uint8_t>(count)};
  for (int i = first; i < first + count; ++i) {
    // The position is tested against the whole data, not this command, so a register split over
    // several commands gets the TMS bit just once. With 32 bytes the first command has TMS 0x00
    // throughout and only the second ends in 0x80.
    out.push_back(i == static_cast<int>(data.size()) - 1 ? 0x80 : 0x00);
    out.push_back(data[i]);
  }
  return out;
}

// 31 pairs and the two leading bytes make 64, the largest command seen here. 32 bytes therefore
// need a second command with one pair, and 0 bytes produce only the entry and exit commands. Each
// command is a write of its own.
TEST(JtagWriteDr, SplitsTheDataIntoCommandsOfAtMost31Pairs) {
  const Bytes entry = hex("60 01 20 FF"), exit = hex("60 01 01 FF");
  struct Case {
    int n;
    std::vector<std::pair<int, int>> commands;  // (first byte, pairs) per data write
  };
  const Case cases[] = {
      {0, {}},
      {31, {{0, 31}}},
      {32, {{0, 31}, {31, 1}}},
      {62, {{0, 31}, {31, 31}}},
  };
  for (const Case& c : cases) {
    bulkrec::Scope scope;
    const Bytes data = counting(c.n);
    jtag_write_dr(c.n, data.data());
    std::vector<Bytes> expected = {entry};
    for (auto [first, count] : c.commands) expected.push_back(data_command(data, first, count));
    expected.push_back(exit);
    EXPECT_EQ(bulkrec::writes(), expected) << "n=" << c.n;
    EXPECT_EQ(bulkrec::reads(), 0);
  }
}

TEST(JtagWriteDr, ThirtyOneBytesMakeOneFullPacketAndTheLastPairLeavesShiftDr) {
  bulkrec::Scope scope;
  const Bytes data = counting(32);
  jtag_write_dr(32, data.data());
  const auto w = bulkrec::writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[1].size(), 64u);
  // The 32nd byte is 0xA0 + 31 = 0xBF, and it travels with TMS 0x80 because shifting has to end on
  // the register's last bit.
  EXPECT_EQ(w[2], hex("60 01 80 BF"));
}

// jtag_write_dr does not clear the buffer first: a load_ir still waiting goes out ahead of the
// entry command in the same write, so the instruction is in place before data is shifted.
TEST(JtagWriteDr, EntryFlushCarriesWhatWasAppendedBefore) {
  bulkrec::Scope scope;
  const uint8_t zero = 0;
  jtag_load_ir(0x3F);
  jtag_write_dr(1, &zero);
  EXPECT_EQ(bulkrec::writes(), (std::vector<Bytes>{hex("60 02 30 FF 60 FF 60 01 20 FF"), hex("60 01 80 00"),
                                                   hex("60 01 01 FF")}));
}

// The fault is placed on each of the four writes in turn. With broken = 1 the entry passes and the
// first data command fails, so two writes are recorded and neither the second data command nor the
// exit follows.
TEST(JtagWriteDr, StopsAtTheFirstWriteThatFailsOrComesBackShort) {
  const Bytes data = counting(62);
  // Writes of 62 bytes: entry, two data commands, exit.
  for (int broken = 0; broken < 4; ++broken) {
    for (bool short_by_one : {false, true}) {
      bulkrec::Scope scope;
      (short_by_one ? bulkrec::rec().short_write : bulkrec::rec().fail_write) = broken;
      testing::internal::CaptureStderr();
      EXPECT_EQ(jtag_write_dr(62, data.data()), 0) << broken;
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(bulkrec::writes().size(), static_cast<size_t>(broken + 1)) << broken;
      EXPECT_EQ(g_command_stream.fill_length, 0);
    }
  }
  // The same call without a fault, to show that the zeros above come from the faults.
  bulkrec::Scope scope;
  EXPECT_EQ(jtag_write_dr(62, data.data()), 1);
  EXPECT_EQ(bulkrec::writes().size(), 4u);
}

// The reversal happens while the command is built: 0x01 goes out as 0x80, 0xAA as 0x55 and 0x0F as
// 0xF0, while 0xC3 reads the same both ways. The caller's bytes can be used again afterwards.
TEST(JtagWriteDr, MsbFirstReversesEachByteInTheCommandAndLeavesTheDataAlone) {
  bulkrec::Scope scope;
  const Bytes data = hex("01 80 AA 0F C3");
  const Bytes before = data;
  EXPECT_EQ(jtag_write_dr_msb_first(5, data.data()), 1);
  EXPECT_EQ(bulkrec::writes(),
            (std::vector<Bytes>{hex("60 01 20 FF"), hex("60 05 00 80 00 01 00 55 00 F0 80 C3"),
                                hex("60 01 01 FF")}));
  EXPECT_EQ(data, before);
}

// TMS is set on the last data bit, which leaves the shift state, and on the following clock, which
// updates the register. With 5 bits these are bits 4 and 5, so TMS is 0x30; with 8 bits they fall
// into two bytes, 0x80 and 0x01. The command ends the scan itself, so no separate exit write
// follows.
TEST(JtagExchangeDr, SetsTmsOnTheLastBitAndTheNextCycleAndCopiesTheBitsThatCameOut) {
  struct Case {
    int bits;
    const char* input;
    const char* command;
    const char* reply;
    int copied;
  };
  const Case cases[] = {
      {8, "5A 00", "61 02 80 5A 01 00", "C3 7E", 1},
      {48, "01 02 03 04 05 06 07", "61 07 00 01 00 02 00 03 00 04 00 05 80 06 01 07", "10 20 30 40 50 60 70",
       6},
      {1, "01", "61 01 03 01", "01", 1},
      {5, "1F", "61 02 30 1F 00 00", "15 FF", 1},
      {6, "3F 00", "61 02 60 3F 00 00", "2A FF", 1},
      {244, nullptr, nullptr, nullptr, 31},
  };
  for (const Case& c : cases) {
    bulkrec::Scope scope;
    // The number of pairs, which leaves at least four clocks after the last data bit. 48 bits give
    // 51 / 8 + 1 = 7, 5 bits give 8 / 8 + 1 = 2, and 244 bits give 247 / 8 + 1 = 31.
    const int k1 = (c.bits + 3) / 8 + 1;
    Bytes input = c.input ? hex(c.input) : Bytes(k1, 0xFF);
    input.resize(k1, 0x00);  // the listed bytes, padded to the k + 1 the command carries
    Bytes reply = c.reply ? hex(c.reply) : Bytes(k1, 0x3C);
    bulkrec::rec().replies.push_back(reply);
    uint8_t output[40];
    // The fill value shows where copying stops: for 5 bits two reply bytes arrive, but only one
    // may reach the caller.
    std::memset(output, 0xEE, sizeof output);
    EXPECT_EQ(jtag_exchange_dr(c.bits, input.data(), output), 1);
    const auto w = bulkrec::writes();
    ASSERT_EQ(w.size(), 2u) << c.bits;
    EXPECT_EQ(w[0], hex("60 01 20 FF"));
    if (c.command) {
      EXPECT_EQ(w[1], hex(c.command)) << c.bits;
    }
    EXPECT_EQ(w[1].size(), static_cast<size_t>(2 + 2 * k1)) << c.bits;
    EXPECT_LE(w[1].size(), 64u);
    ASSERT_EQ(bulkrec::rec().log.back().length, static_cast<unsigned>(k1));
    EXPECT_EQ(Bytes(output, output + c.copied), Bytes(reply.begin(), reply.begin() + c.copied)) << c.bits;
    EXPECT_EQ(output[c.copied], 0xEE) << "nothing written past ceil(a/8) bytes, a=" << c.bits;
  }
}

// 245 bits would need 248 / 8 + 1 = 32 pairs, a command of 66 bytes, so 244 is the upper limit.
// The count is checked before anything is appended, so a refusal leaves no half-built command
// behind.
TEST(JtagExchangeDr, RefusesBitCountsTheBufferCannotHold) {
  for (int bits : {0, -3, 245, 1000}) {
    bulkrec::Scope scope;
    uint8_t io[64] = {};
    EXPECT_EQ(jtag_exchange_dr(bits, io, io), 0) << bits;
    EXPECT_TRUE(bulkrec::rec().log.empty());
    EXPECT_EQ(g_command_stream.fill_length, 0);
  }
}

}  // namespace
