// The library's board operations end to end against the simulated board:
// the usbfs model with the running firmware behind it, the shipped bit
// files, and the order a client uses them in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capusb/fpga_config.h"
#include "include/capusb.h"
#include "sim/firmware_model.h"
#include "sim/usb_device_sim.h"

namespace {

class BoardSession : public testing::Test {
 protected:
  void SetUp() override {
    usb.set_command_endpoints(&firmware);
    testing::internal::CaptureStdout();
    handle = CAPUSB_open(512);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(handle, 0);
  }
  void TearDown() override {
    CAPUSB_close();
    usb.set_command_endpoints(nullptr);
  }
  // Unpacks the bit file afresh and configures from it; returns the output.
  std::string configure(uint32_t id, int32_t* rc) {
    const int32_t n = CAPUSB_get_resource(id, bit_file.data());
    EXPECT_GT(n, 0);
    uint32_t result[2];
    testing::internal::CaptureStdout();
    *rc = spa3a_init(bit_file.data(), static_cast<uint32_t>(n), result);
    return testing::internal::GetCapturedStdout();
  }

  sim::UsbDeviceSim usb{sim::UsbSimConfig{.start_running = true}};
  sim::FirmwareModel firmware;
  int32_t handle = 0;
  std::vector<uint8_t> bit_file = std::vector<uint8_t>(131072);
};

TEST_F(BoardSession, ClientOrderBringsTheShippedDesignUpAndStreams) {
  uint8_t record[128];
  ASSERT_EQ(CAPUSB_read_eeprom(record), 1);
  EXPECT_EQ(record[8], 0x66);

  int32_t rc = 0;
  const uint32_t writes_before = firmware.observed().bulk_writes;
  EXPECT_EQ(configure(0x300001, &rc), "configuration done.\n");
  EXPECT_EQ(rc, 1);
  // The cost of a configuration: sixteen writes around the data, which goes
  // out 31 bytes per write.
  BitFileFields fields{};
  const int32_t n = CAPUSB_get_resource(0x300001, bit_file.data());
  ASSERT_TRUE(walk_bit_file(bit_file.data(), static_cast<uint32_t>(n), &fields));
  EXPECT_EQ(firmware.observed().bulk_writes - writes_before, 16u + (fields.data_length + 30) / 31);
  sim::FpgaView view = firmware.fpga_view();
  EXPECT_TRUE(view.configured);
  EXPECT_EQ(view.design_mode, 1);
  EXPECT_EQ(firmware.observed().protocol_errors, 0u);

  uint8_t mode[8] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0, 0};
  EXPECT_EQ(CAPUSB_spa3a_port(48, mode, mode), 1);
  EXPECT_EQ(firmware.fpga_view().mode_word, 0x12345678u);

  EXPECT_EQ(CAPUSB_fifo_start(), 1);
  EXPECT_TRUE(firmware.fpga_view().fifo_running);
  EXPECT_EQ(CAPUSB_fifo_stop(), 1);
  EXPECT_FALSE(firmware.fpga_view().fifo_running);

  // A fresh copy right after: the board's record says it is up to date.
  EXPECT_EQ(configure(0x300001, &rc), "configuration skip.\n");
  EXPECT_EQ(firmware.observed().configurations, 1u);

  // The record survives closing and reopening the device.
  CAPUSB_close();
  testing::internal::CaptureStdout();
  ASSERT_NE(CAPUSB_open(1024), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(configure(0x300001, &rc), "configuration skip.\n");

  // Another capture mode reconfigures.
  EXPECT_EQ(configure(0x300003, &rc), "configuration done.\n");
  EXPECT_EQ(firmware.fpga_view().design_mode, 3);
  EXPECT_EQ(configure(0x300002, &rc), "configuration done.\n");
  EXPECT_EQ(firmware.fpga_view().design_mode, 2);
}

TEST_F(BoardSession, TheSameUnpackedImageServesEveryCall) {
  const int32_t n = CAPUSB_get_resource(0x300001, bit_file.data());
  const std::vector<uint8_t> unpacked = bit_file;
  uint32_t result[2];
  testing::internal::CaptureStdout();
  ASSERT_EQ(CAPUSB_spa3a_init(bit_file.data(), result), 1);
  firmware.power_cycle();  // forget the stamp so that the next call configures
  ASSERT_EQ(spa3a_init(bit_file.data(), static_cast<uint32_t>(n), result), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "configuration done.\nconfiguration done.\n");
  EXPECT_TRUE(firmware.observed().sync_seen);
  EXPECT_TRUE(firmware.fpga_view().configured);
  EXPECT_EQ(firmware.fpga_view().design_mode, 1);
  EXPECT_TRUE(bit_file == unpacked);
}

TEST_F(BoardSession, AFailedWriteInTheMiddleFailsTheConfigurationAndIsNotRemembered) {
  // Writes before the data: reset, two IDCODE reads, status, JPROGRAM and
  // CFG_IN loads, the four zero bytes (entry, data, exit), CFG_IN, entry.
  // The eleventh carries the first 31 data bytes with the sync word.
  firmware.fail_bulk_write_after(10);
  int32_t rc = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(configure(0x300001, &rc), "ERR: fpga configuration failed (configuration data).\n");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(err.find("ERR: bulk_write"), std::string::npos);
  EXPECT_EQ(firmware.observed().bulk_writes, 10u) << "nothing sent after the failed write";
  EXPECT_FALSE(firmware.fpga_view().configured);

  // The board's record still holds no stamp of this design: closed and
  // opened again, the next call configures rather than skipping.
  CAPUSB_close();
  testing::internal::CaptureStdout();
  ASSERT_NE(CAPUSB_open(512), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(configure(0x300001, &rc), "configuration done.\n");
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(firmware.fpga_view().configured);
}

TEST(BoardAbsent, OperationsWithoutADeviceSendNothingAndFail) {
  ASSERT_EQ(CAPUSB_get_current_device(), 0);
  EXPECT_EQ(CAPUSB_close(), 0);
  sim::UsbDeviceSim usb{sim::UsbSimConfig{.start_running = true}};  // present, never opened
  sim::FirmwareModel firmware;
  usb.set_command_endpoints(&firmware);
  uint8_t record[128];
  uint8_t io[8] = {};
  std::vector<uint8_t> bit_file(131072);
  ASSERT_GT(CAPUSB_get_resource(0x300001, bit_file.data()), 0);
  uint32_t result[2];
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(CAPUSB_read_eeprom(record), 0);
  EXPECT_EQ(CAPUSB_spa3a_init(bit_file.data(), result), 0);
  EXPECT_EQ(CAPUSB_spa3a_port(48, io, io), 0);
  EXPECT_EQ(CAPUSB_fifo_start(), 0);
  EXPECT_EQ(CAPUSB_fifo_stop(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(firmware.observed().bulk_writes, 0u);
  EXPECT_EQ(usb.control_count(), 0);
  usb.set_command_endpoints(nullptr);
}

}  // namespace
