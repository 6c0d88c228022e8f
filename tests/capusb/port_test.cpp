// Register port, EEPROM record read, FIFO control and the stream read, with
// a board and without one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "bit_file.h"
#include "bulk_recorder.h"
#include "include/capusb.h"

using bulkrec::Bytes;
using bulkrec::hex;

namespace {

// Calls the exported CAPUSB functions and checks the traffic they cause and what they leave in the
// caller's memory. Some tests script replies in the recorder, the OnBoard tests let a simulated
// firmware answer, and the NoDevice test counts requests at the usbfs backend to show that there
// are none. Faults are set before the call, and the results are then read from the recorder's log,
// the model's state and the captured output.
TEST(RegisterPort, A48BitExchangeIsThreeWritesAndInputAndOutputMayShareOneArea) {
  bulkrec::Scope scope;
  bulkrec::rec().replies.push_back(hex("A1 A2 A3 A4 A5 A6 A7"));
  uint8_t io[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x99};
  EXPECT_EQ(CAPUSB_spa3a_port(48, io, io), 1);
  // The first write joins 0x64, an idle, the instruction load and the entry to the data register.
  // The second carries seven pairs for 48 bits, so the seventh input byte, 0x77, is read and sent
  // too: the input area must hold one byte more than the 48 bits fill. The closing 0x65 is a write
  // of its own.
  EXPECT_EQ(bulkrec::writes(), (std::vector<Bytes>{
                                   hex("64 60 02 00 FF 00 FF 60 02 30 FF 60 C2 60 01 20 FF"),
                                   hex("61 07 00 11 00 22 00 33 00 44 00 55 80 66 01 77"),
                                   hex("65"),
                               }));
  EXPECT_EQ(bulkrec::reads(), 1);
  EXPECT_EQ(Bytes(io, io + 8), hex("A1 A2 A3 A4 A5 A6 77 99"))
      << "six bytes that came out, the rest untouched";
}

// The range is checked before the operation is opened, so not even the leading 0x64 goes out.
TEST(RegisterPort, RefusesBitCountsOutsideOneTo244) {
  bulkrec::Scope scope;
  uint8_t io[40] = {};
  EXPECT_EQ(CAPUSB_spa3a_port(0, io, io), 0);
  EXPECT_EQ(CAPUSB_spa3a_port(245, io, io), 0);
  EXPECT_TRUE(bulkrec::rec().log.empty());
}

// Routes the recorded transfers to a firmware model, which answers them in place of scripted
// replies. Each test gets its own fixture object and so starts with a new model.
class OnBoard : public testing::Test {
 protected:
  void SetUp() override { bulkrec::rec().model = &board; }
  bulkrec::Scope scope;
  sim::FirmwareModel board;
};

TEST_F(OnBoard, User1GivesBackItsPreviousContentAsTheNewOneGoesIn) {
  uint8_t first[8] = {0x21, 0x43, 0x65, 0x87, 0x34, 0x12, 0, 0};
  EXPECT_EQ(CAPUSB_spa3a_port(48, first, first), 1);
  EXPECT_EQ(Bytes(first, first + 6), Bytes(6, 0x00));
  // The register is filled low byte first: 21 43 65 87 gives the word 0x87654321, and 34 12 above
  // it completes the 48-bit value 0x123487654321.
  EXPECT_EQ(board.fpga_view().mode_word, 0x87654321u);
  EXPECT_EQ(board.observed().user1, 0x123487654321u);

  uint8_t second[8] = {0xEF, 0xCD, 0xAB, 0x89, 0x00, 0x00, 0, 0};
  EXPECT_EQ(CAPUSB_spa3a_port(48, second, second), 1);
  // The old content is shifted out while the new one is shifted in, so reading the register always
  // replaces it. The first exchange gave zeros, this one gives the six bytes sent before.
  EXPECT_EQ(Bytes(second, second + 6), hex("21 43 65 87 34 12"));
  EXPECT_EQ(board.fpga_view().mode_word, 0x89ABCDEFu);
  EXPECT_FALSE(board.observed().operation_open);
  EXPECT_EQ(board.observed().protocol_errors, 0u);
}

// The 128 bytes are fetched as eight pieces of 16, each with one write and one read. The second
// command byte is the offset, from 0x00 to 0x70, and the third is the length, 0x10.
TEST_F(OnBoard, EepromRecordReadInEightPieces) {
  uint8_t record[128];
  EXPECT_EQ(CAPUSB_read_eeprom(record), 1);
  uint8_t expected[128];
  board.device_record(expected);
  EXPECT_EQ(std::memcmp(record, expected, 128), 0);
  EXPECT_EQ(record[8], 0x66);
  const auto w = bulkrec::writes();
  ASSERT_EQ(w.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w[i], (Bytes{0x38, uint8_t(16 * i), 0x10, 0x30}));
  EXPECT_EQ(bulkrec::reads(), 8);
}

// Pieces count from 0, so piece 2 is the third: two pieces, 32 bytes, are already in the caller's
// record and the other 96 keep their fill. A result of 0 therefore does not mean that the record
// is unchanged.
TEST_F(OnBoard, EepromPieceThatTimesOutReturnsZeroWithTheEarlierPiecesFilled) {
  board.set_eeprom_timeout_piece(2);
  uint8_t record[128];
  std::memset(record, 0xCC, sizeof record);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(CAPUSB_read_eeprom(record), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  uint8_t expected[128];
  board.device_record(expected);
  EXPECT_EQ(std::memcmp(record, expected, 32), 0);
  EXPECT_EQ(Bytes(record + 32, record + 128), Bytes(96, 0xCC));
  EXPECT_EQ(bulkrec::writes().size(), 3u);
  EXPECT_EQ(out, "ERR ep=81: ");
  EXPECT_NE(err.find("bulk_read"), std::string::npos);
}

// One write passes and the next fails, so only the first piece is read. Byte 8 lies in that piece,
// which is why it is filled despite the result 0.
TEST_F(OnBoard, EepromWriteThatFailsStopsTheRead) {
  board.fail_bulk_write_after(1);
  uint8_t record[128] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(CAPUSB_read_eeprom(record), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERR: bulk_write"), std::string::npos);
  EXPECT_EQ(bulkrec::reads(), 1);
  EXPECT_EQ(record[8], 0x66);
}

TEST_F(OnBoard, FifoStartAndStopSwitchTheStream) {
  EXPECT_EQ(CAPUSB_fifo_start(), 1);
  EXPECT_EQ(bulkrec::writes(), (std::vector<Bytes>{hex("5B 59 03"), hex("40")}));
  EXPECT_TRUE(board.fpga_view().fifo_running);
  EXPECT_EQ(CAPUSB_fifo_stop(), 1);
  // The log still holds the writes of the start, so only the newest entry is compared.
  EXPECT_EQ(bulkrec::writes().back(), hex("41"));
  EXPECT_FALSE(board.fpga_view().fifo_running);
}

// Without a current device every operation that talks to the board sends
// nothing (descriptor 0 is whatever the process holds there, standard input
// as a rule), prints nothing and returns 0.
int g_requests = 0;
// Takes the place of the real ioctl: it counts the request and refuses it, so a call that slips
// through is noticed without reaching whatever descriptor 0 is.
int count_request(int, unsigned long, void*) {
  ++g_requests;
  errno = ENOTTY;
  return -1;
}

TEST(NoDevice, EveryBoardOperationSendsNothingAndReturnsZero) {
  ASSERT_EQ(CAPUSB_get_current_device(), 0);
  const bitfile::Bytes pristine = bitfile::standard("12:00:00");
  bitfile::Bytes image = pristine;
  uint8_t io[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t area[128];
  // Starts at a value other than 0, so the zeros checked at the end show that CAPUSB_spa3a_init
  // clears both words even when there is no board.
  uint32_t result[2] = {7, 7};
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"spa3a_init", [&] { return CAPUSB_spa3a_init(image.data(), result); }},
      {"spa3a_port", [&] { return CAPUSB_spa3a_port(48, io, io); }},
      {"read_eeprom", [&] { return CAPUSB_read_eeprom(area); }},
      {"fifo_start", [] { return CAPUSB_fifo_start(); }},
      {"fifo_stop", [] { return CAPUSB_fifo_stop(); }},
      {"read_bulk", [&] { return CAPUSB_read_bulk(area, sizeof area); }},
  };
  usbfs_set_backend(count_request);
  for (const Case& c : cases) {
    g_requests = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int32_t rc = c.call();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_EQ(g_requests, 0) << c.name;
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
  // Takes the counter out again so that later tests do not run into it.
  usbfs_set_backend(nullptr);
  EXPECT_EQ(image, pristine) << "the image is not touched either";
  EXPECT_EQ(bitfile::Bytes(io, io + 8), (bitfile::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(result[0], 0u);
  EXPECT_EQ(result[1], 0u);
  EXPECT_EQ(g_command_stream.fill_length, 0);
}

// A timeout of 0 means no limit to usbfs. Three bytes for a request of 16 count as success here
// and the number is returned, unlike in the command stream, where a short read is a failure.
TEST(StreamRead, ReadsEndpoint82WithoutTimeLimit) {
  bulkrec::Scope scope;
  bulkrec::rec().replies.push_back(hex("01 02 03"));
  uint8_t area[16];
  EXPECT_EQ(CAPUSB_read_bulk(area, 16), 3);
  ASSERT_EQ(bulkrec::rec().log.size(), 1u);
  EXPECT_EQ(bulkrec::rec().log[0].endpoint, 0x82u);
  EXPECT_EQ(bulkrec::rec().log[0].timeout, 0u);
  EXPECT_EQ(bulkrec::rec().log[0].length, 16u);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The only scripted reply is used up, so this read fails; the result 0 is the same as for a read
  // that brought no bytes.
  EXPECT_EQ(CAPUSB_read_bulk(area, 16), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERR ep=82: ");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("bulk_read"), std::string::npos);
}

}  // namespace
