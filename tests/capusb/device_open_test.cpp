// Device open and firmware boot against the simulated board: the console
// output byte for byte, the firmware choice, the wait for the running
// board, and the current device.
#include "capusb/device_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "capusb/resources.h"
#include "capusb/stop_hook.h"
#include "include/capusb.h"
#include "sim/usb_device_sim.h"
#include "tests/capusb/image_checks.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

int open_fd_count() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

std::string dots(size_t n) { return std::string(n, '.'); }

size_t firmware_record_count(uint32_t id) {
  std::vector<uint8_t> image(kFirmwareAreaSize);
  image.resize(static_cast<size_t>(get_resource_into(id, image.data(), kFirmwareAreaSize)));
  return imagecheck::firmware_records(image).size();
}

const char kBareFound[] = "[ez-usb fx2 no_eeprom device] found.\r\nresetting device\r\n[";

struct Opened {
  int32_t handle;
  std::string out;
  std::string err;
};

Opened open_board(int32_t packet_size) {
  CaptureStdout();
  CaptureStderr();
  int32_t handle = CAPUSB_open(packet_size);
  std::string out = GetCapturedStdout();
  return {handle, out, GetCapturedStderr()};
}

class DeviceOpen : public testing::Test {
 protected:
  void TearDown() override {
    CAPUSB_close();
    EXPECT_EQ(open_fd_count(), fds_before_);
  }
  int fds_before_ = open_fd_count();
};

TEST_F(DeviceOpen, FullBootPrintsEveryStepAndMakesTheBoardCurrent) {
  sim::UsbDeviceSim board;
  Opened o = open_board(512);
  ASSERT_GT(o.handle, 0);
  // One dot per firmware record, one per second of waiting; the board is
  // back after the first second.
  EXPECT_EQ(o.out, std::string(kBareFound) + "USB packet size= 512\n" +
                       dots(firmware_record_count(0x200001)) + "." +
                       "]\r\nlumetra bulk_in device found.\r\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(CAPUSB_get_current_device(), o.handle);
  EXPECT_EQ(board.state(), sim::BoardState::running);
  EXPECT_EQ(board.now_ms(), 1000);    // the first look comes after a second
  EXPECT_EQ(board.reset_count(), 0);  // no port reset on this path
  EXPECT_TRUE(board.interface_claimed());
  EXPECT_EQ(CAPUSB_close(), 0);
  EXPECT_EQ(CAPUSB_get_current_device(), 0);
  EXPECT_FALSE(board.interface_claimed());
  EXPECT_EQ(CAPUSB_close(), 0);
}

TEST_F(DeviceOpen, PacketSizeChoosesTheFirmware) {
  const std::pair<int32_t, unsigned> cases[] = {{1024, 1024}, {512, 512}, {0, 512}, {2048, 512}, {-1, 512}};
  for (auto [asked, loaded] : cases) {
    SCOPED_TRACE(asked);
    sim::UsbDeviceSim board;
    Opened o = open_board(asked);
    ASSERT_GT(o.handle, 0);
    EXPECT_NE(o.out.find("[USB packet size= " + std::to_string(loaded) + "\n"), std::string::npos);
    EXPECT_EQ(board.firmware_packet_size(), loaded);
    CAPUSB_close();
  }
}

TEST_F(DeviceOpen, ARunningBoardGetsOnlyAPortReset) {
  for (int32_t packet_size : {1024, 512}) {
    sim::UsbDeviceSim board({.start_running = true});
    Opened o = open_board(packet_size);
    ASSERT_GT(o.handle, 0);
    EXPECT_EQ(o.out, "[lumetra bulk-in device] found.\r\n");
    EXPECT_EQ(board.reset_count(), 1);
    EXPECT_EQ(board.control_count(), 0);
    EXPECT_EQ(CAPUSB_get_current_device(), o.handle);
    CAPUSB_close();
  }
}

TEST_F(DeviceOpen, NoBoardAtAll) {
  sim::UsbDeviceSim board;
  board.unplug();
  Opened o = open_board(512);
  EXPECT_EQ(o.handle, 0);
  EXPECT_EQ(o.out, "device not found.\r\n");
}

TEST_F(DeviceOpen, AFailedCpuHoldEndsTheOpen) {
  sim::UsbDeviceSim board;
  board.fail_control_transfer(1);
  Opened o = open_board(512);
  EXPECT_EQ(o.handle, 0);
  EXPECT_EQ(o.out, std::string(kBareFound) + "ERR: fx2 cpu reset\n");
  EXPECT_EQ(o.err, "ERR: ctrl_transfer: Broken pipe\n");
  EXPECT_FALSE(board.interface_claimed());
  EXPECT_EQ(CAPUSB_get_current_device(), 0);
}

TEST_F(DeviceOpen, AFailedRecordNamesItsAddressLengthAndOffset) {
  sim::UsbDeviceSim board;
  // Control transfers: the CPU hold, record 1, record 2 (fails).
  board.fail_control_transfer(3);
  std::vector<uint8_t> image(kFirmwareAreaSize);
  image.resize(static_cast<size_t>(get_resource_into(0x200001, image.data(), kFirmwareAreaSize)));
  auto records = imagecheck::firmware_records(image);
  ASSERT_GE(records.size(), 2u);
  size_t data_offset = 8 + 4 + records[0].data.size() + 4;
  char line[64];
  snprintf(line, sizeof(line), "firmware load error (%X %X %zX)\n", records[1].address, records[1].field,
           data_offset);

  Opened o = open_board(512);
  EXPECT_EQ(o.handle, 0);
  EXPECT_EQ(o.out, std::string(kBareFound) + "USB packet size= 512\n.firmware load error (100 400 43)\n");
  EXPECT_EQ(o.out, std::string(kBareFound) + "USB packet size= 512\n." + line);
  EXPECT_EQ(o.err, "ERR: ctrl_transfer: Broken pipe\n");
  EXPECT_EQ(board.state(), sim::BoardState::bare);
  EXPECT_FALSE(board.interface_claimed());
  EXPECT_EQ(CAPUSB_get_current_device(), 0);
}

TEST_F(DeviceOpen, TheBoardMayTakeThirtySecondsButNoMore) {
  struct Case {
    int64_t delay_ms;
    bool found;
  };
  const Case cases[] = {{30000, true}, {30001, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    sim::UsbDeviceSim board({.reenumerate_delay_ms = c.delay_ms});
    Opened o = open_board(1024);
    std::string head = std::string(kBareFound) + "USB packet size= 1024\n" +
                       dots(firmware_record_count(0x200002)) + dots(30) + "]\r\n";
    EXPECT_EQ(board.now_ms(), 30000);
    if (c.found) {
      ASSERT_GT(o.handle, 0);
      EXPECT_EQ(o.out, head + "lumetra bulk_in device found.\r\n");
      EXPECT_EQ(CAPUSB_get_current_device(), o.handle);
    } else {
      EXPECT_EQ(o.handle, 0);
      EXPECT_EQ(o.out, head + "device resetting error.\r\n");
      EXPECT_EQ(CAPUSB_get_current_device(), 0);
    }
    CAPUSB_close();
  }
}

// The owner of the board calls the open off while the board re-enumerates
// (the viewer on a quit): the wait ends at the next look, closes its dotted
// line and reports no error; nothing stays open or current.
sim::UsbDeviceSim* g_stopping_board = nullptr;
int64_t g_stop_at_ms = 0;
int stop_after_a_while() { return g_stopping_board->now_ms() >= g_stop_at_ms; }

TEST_F(DeviceOpen, AStopEndsTheWaitForTheBootedBoard) {
  sim::UsbDeviceSim board({.reenumerate_delay_ms = 20000});
  g_stopping_board = &board;
  g_stop_at_ms = 3000;
  capusb_set_stop_hook(stop_after_a_while);
  Opened o = open_board(512);
  capusb_set_stop_hook(nullptr);
  EXPECT_EQ(o.handle, 0);
  EXPECT_EQ(o.out, std::string(kBareFound) + "USB packet size= 512\n" +
                       dots(firmware_record_count(0x200001)) + dots(2) + "]\r\n");
  EXPECT_EQ(board.now_ms(), 3000);  // no further second of waiting
  EXPECT_EQ(CAPUSB_get_current_device(), 0);

  // The board boots on; a later open without a stop finds it running.
  board.advance_ms(20000);
  Opened again = open_board(512);
  EXPECT_GT(again.handle, 0);
  EXPECT_EQ(again.out, "[lumetra bulk-in device] found.\r\n");
}

TEST_F(DeviceOpen, OpenWhileCurrentClosesTheOldHandleFirst) {
  sim::UsbDeviceSim board({.start_running = true});
  Opened first = open_board(512);
  ASSERT_GT(first.handle, 0);
  // Another open of the same running board: the old handle is released
  // and closed before the search, else its claim would refuse the new one.
  Opened second = open_board(512);
  ASSERT_GT(second.handle, 0);
  // The first open's port reset made the kernel unbind usbfs from the
  // interface, and no transfer has claimed it again: the release fails,
  // the handle is closed all the same.
  EXPECT_EQ(second.err, "ERR: USB_FS_RELEASEINTERFACE: Invalid argument\n");
  EXPECT_EQ(CAPUSB_get_current_device(), second.handle);

  board.unplug();
  Opened third = open_board(512);
  EXPECT_EQ(third.handle, 0);
  EXPECT_EQ(third.out, "device not found.\r\n");
  // The release of the vanished device fails, but its handle is closed.
  EXPECT_EQ(third.err, "ERR: USB_FS_RELEASEINTERFACE: No such device\n");
  EXPECT_EQ(fcntl(second.handle, F_GETFD), -1);
  EXPECT_EQ(CAPUSB_get_current_device(), 0);
}

// Record chains the board's own images might bring: the loader writes up to
// the last-record flag and never reads beyond the image.
TEST_F(DeviceOpen, RecordChainsAreWalkedToTheLastRecordAndNoFurther) {
  const std::vector<uint8_t> lead = {'Q', 'V', 'F', 'X', '2', 'F', 'W', 1};
  struct Case {
    const char* name;
    std::vector<uint8_t> chain;
    int result;
    std::string out;
    int transfers;
  };
  const Case cases[] = {
      {"first record is the last", {0x80, 0x03, 0x00, 0x10, 1, 2, 3, 0x00, 0x01, 0x00, 0x20, 9}, 1, ".", 1},
      {"two records", {0x00, 0x01, 0x00, 0x10, 1, 0x80, 0x01, 0x00, 0x11, 2}, 1, "..", 2},
      {"record reaches past the image",
       {0x00, 0x10, 0x00, 0x10, 1, 2},
       0,
       "firmware load error (10 10 C)\n",
       0},
      {"chain ends without the flag", {0x00, 0x01, 0x00, 0x10, 7}, 0, ".firmware load error (0 0 11)\n", 1},
      {"nothing after the lead", {}, 0, "firmware load error (0 0 C)\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::UsbDeviceSim board;
    int32_t fd = open(board.device_path().c_str(), O_RDWR | O_CLOEXEC);
    std::vector<uint8_t> image = lead;
    image.insert(image.end(), c.chain.begin(), c.chain.end());
    CaptureStdout();
    EXPECT_EQ(fx2_load_firmware(fd, image.data(), static_cast<int32_t>(image.size())), c.result);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(board.control_count(), c.transfers);
    if (c.result) {
      EXPECT_EQ(board.ram(0x10, 2), (std::vector<uint8_t>{1, 2}));
      EXPECT_EQ(board.ram(0x20, 1), std::vector<uint8_t>{0});  // after the last record
    }
    close(fd);
  }
}

}  // namespace
