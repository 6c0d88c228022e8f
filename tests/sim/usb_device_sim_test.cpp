// The usbfs model behind the seam: device files, claims and drivers, the
// FX2 load request and re-enumeration, bulk and asynchronous transfers.
#include "sim/usb_device_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "capusb/usbfs_seam.h"
#include "capusb/usbfs_transport.h"

namespace {

int raw_open(const sim::UsbDeviceSim& board) { return open(board.device_path().c_str(), O_RDWR | O_CLOEXEC); }

int request(int fd, unsigned long code, void* arg) {
  int rc = usbfs_ioctl(fd, code, arg);
  return rc < 0 ? -errno : rc;
}

int claim(int fd) {
  unsigned interface = 0;
  return request(fd, USBDEVFS_CLAIMINTERFACE, &interface);
}

int release(int fd) {
  unsigned interface = 0;
  return request(fd, USBDEVFS_RELEASEINTERFACE, &interface);
}

int load(int fd, uint16_t address, std::vector<uint8_t> bytes) {
  usbdevfs_ctrltransfer t{};
  t.bRequestType = 0x40;
  t.bRequest = 0xA0;
  t.wValue = address;
  t.wLength = static_cast<uint16_t>(bytes.size());
  t.data = bytes.data();
  return request(fd, USBDEVFS_CONTROL, &t);
}

// Boots the bare FX2 by hand: hold, one block with the firmware's
// information record, release.
void boot(sim::UsbDeviceSim& board, unsigned packet_size) {
  int fd = raw_open(board);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(load(fd, 0xE600, {1}), 1);
  ASSERT_EQ(load(fd, 0x1F00, {'Q', 'V', 'F', 'W', 1, uint8_t(packet_size & 0xFF), uint8_t(packet_size >> 8)}),
            7);
  ASSERT_EQ(load(fd, 0xE600, {0}), 1);
  close(fd);
}

// A stream that numbers its transfers, or blocks until cancelled.
class CountingStream : public sim::StreamEndpoint {
 public:
  std::atomic<bool> block{false};
  std::atomic<int> served{0};
  int next_transfer(uint8_t* data, uint32_t length, const std::atomic<bool>& cancel) override {
    while (block && !cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (cancel) return -ENOENT;
    int n = ++served;
    std::memset(data, n, length);
    return static_cast<int>(length);
  }
};

class EchoCommands : public sim::CommandEndpoints {
 public:
  std::vector<uint8_t> last;
  int power_cycles = 0;
  int bulk_out(const uint8_t* data, uint32_t length) override {
    last.assign(data, data + length);
    return static_cast<int>(length);
  }
  int bulk_in(uint8_t* data, uint32_t length, unsigned) override {
    if (last.empty()) return -ETIMEDOUT;
    uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(last.size()));
    std::memcpy(data, last.data(), n);
    return static_cast<int>(n);
  }
  void power_cycle() override { ++power_cycles; }
};

TEST(UsbDeviceSim, PowerOnShowsTheBareFx2OnlyUnderTheSimulatedRoot) {
  sim::UsbDeviceSim board;
  EXPECT_EQ(board.state(), sim::BoardState::bare);
  char path[kUsbPathSize];
  ASSERT_EQ(find_device(kBareFx2Identity, path), 1);
  EXPECT_EQ(std::string(path), board.device_path());
  EXPECT_EQ(find_device(kRunningBoardIdentity, path), 0);
  // A descriptor that is not one of the model's is no usbfs file.
  EXPECT_EQ(request(0, USBDEVFS_RESET, nullptr), -ENOTTY);
}

TEST(UsbDeviceSim, ReleasingTheCpuWithAnImageReEnumeratesAfterTheDelay) {
  EchoCommands commands;
  sim::UsbDeviceSim board({.reenumerate_delay_ms = 3000});
  board.set_command_endpoints(&commands);
  int held = raw_open(board);
  ASSERT_EQ(claim(held), 0);
  // Releasing a CPU with nothing loaded changes nothing.
  ASSERT_EQ(load(held, 0xE600, {0}), 1);
  EXPECT_EQ(board.state(), sim::BoardState::bare);
  boot(board, 1024);
  EXPECT_EQ(board.state(), sim::BoardState::booting);
  EXPECT_EQ(commands.power_cycles, 1);
  // The host still releases its claim before the firmware drops off.
  EXPECT_EQ(release(held), 0);
  board.advance_ms(1);
  EXPECT_EQ(board.device_path(), "");
  EXPECT_EQ(request(held, USBDEVFS_RESET, nullptr), -ENODEV);
  close(held);
  board.advance_ms(2998);
  EXPECT_EQ(board.state(), sim::BoardState::booting);
  board.advance_ms(1);
  EXPECT_EQ(board.state(), sim::BoardState::running);
  EXPECT_EQ(board.firmware_packet_size(), 1024u);
  char path[kUsbPathSize];
  EXPECT_EQ(find_device(kRunningBoardIdentity, path), 1);
  EXPECT_EQ(board.ram(0x1F00, 4), (std::vector<uint8_t>{'Q', 'V', 'F', 'W'}));
}

TEST(UsbDeviceSim, ABoardThatNeverComesBackStaysAway) {
  sim::UsbDeviceSim board({.reenumerate_delay_ms = -1});
  boot(board, 512);
  board.advance_ms(3600 * 1000);
  EXPECT_EQ(board.state(), sim::BoardState::booting);
  EXPECT_EQ(board.device_path(), "");
}

TEST(UsbDeviceSim, ClaimsAndDriversFollowUsbfs) {
  sim::UsbDeviceSim board;
  board.bind_kernel_driver("usbtest");
  int fd = raw_open(board);
  unsigned config = 1;
  EXPECT_EQ(request(fd, USBDEVFS_SETCONFIGURATION, &config), -EBUSY);
  EXPECT_EQ(claim(fd), -EBUSY);
  usbdevfs_getdriver driver{};
  ASSERT_EQ(request(fd, USBDEVFS_GETDRIVER, &driver), 0);
  EXPECT_STREQ(driver.driver, "usbtest");
  usbdevfs_ioctl disconnect{0, static_cast<int>(USBDEVFS_DISCONNECT), nullptr};
  EXPECT_EQ(request(fd, USBDEVFS_IOCTL, &disconnect), 0);
  EXPECT_EQ(request(fd, USBDEVFS_IOCTL, &disconnect), -ENODATA);
  EXPECT_EQ(request(fd, USBDEVFS_SETCONFIGURATION, &config), 0);
  EXPECT_EQ(claim(fd), 0);
  ASSERT_EQ(request(fd, USBDEVFS_GETDRIVER, &driver), 0);
  EXPECT_STREQ(driver.driver, "usbfs");

  // A second open file is another usbfs user; a dup() is the same one.
  int other = raw_open(board);
  EXPECT_EQ(claim(other), -EBUSY);
  int same = dup(fd);
  EXPECT_EQ(claim(same), 0);
  close(same);
  // Closing the only description drops its claim, even under a reused
  // descriptor number.
  close(fd);
  close(other);
  int again = raw_open(board);
  EXPECT_EQ(claim(again), 0);
  EXPECT_EQ(release(again), 0);
  EXPECT_EQ(release(again), -EINVAL);
  close(again);

  board.hold_claim_by_other_user(true);
  int third = raw_open(board);
  EXPECT_EQ(claim(third), -EBUSY);
  ASSERT_EQ(request(third, USBDEVFS_GETDRIVER, &driver), 0);
  EXPECT_STREQ(driver.driver, "usbfs");
  close(third);
}

TEST(UsbDeviceSim, FailingControlTransferAndResetCount) {
  sim::UsbDeviceSim board;
  int fd = raw_open(board);
  board.fail_control_transfer(2);
  EXPECT_EQ(load(fd, 0x0000, {1, 2}), 2);
  EXPECT_EQ(load(fd, 0x0002, {3}), -EPIPE);
  EXPECT_EQ(load(fd, 0x0002, {4}), 1);
  EXPECT_EQ(board.ram(0, 3), (std::vector<uint8_t>{1, 2, 4}));
  EXPECT_EQ(request(fd, USBDEVFS_RESET, nullptr), 0);
  EXPECT_EQ(board.reset_count(), 1);
  close(fd);
}

// As the kernel does: a port reset unbinds usbfs from the claimed interface
// (usbfs has no reset hooks), so the claim is gone until the next transfer
// or claim takes it again.
TEST(UsbDeviceSim, PortResetDropsTheUsbfsClaim) {
  sim::UsbDeviceSim board({.start_running = true});
  int fd = raw_open(board);
  ASSERT_EQ(claim(fd), 0);
  ASSERT_TRUE(board.interface_claimed());
  EXPECT_EQ(request(fd, USBDEVFS_RESET, nullptr), 0);
  EXPECT_FALSE(board.interface_claimed());
  usbdevfs_getdriver driver{};
  EXPECT_EQ(request(fd, USBDEVFS_GETDRIVER, &driver), -ENODATA);
  EXPECT_EQ(release(fd), -EINVAL);
  EXPECT_EQ(claim(fd), 0);
  EXPECT_TRUE(board.interface_claimed());
  EXPECT_EQ(release(fd), 0);
  close(fd);
}

TEST(UsbDeviceSim, BulkEndpointsOfTheRunningFirmware) {
  EchoCommands commands;
  sim::UsbDeviceSim board({.start_running = true});
  int fd = raw_open(board);
  ASSERT_EQ(claim(fd), 0);
  uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(bulk_read(fd, 0x81, buf, 4, 100), 0);  // no firmware model: time-out
  board.set_command_endpoints(&commands);
  EXPECT_EQ(bulk_write(fd, 0x81, buf, 3, 100), 3);  // direction bit cleared
  uint8_t in[8] = {};
  EXPECT_EQ(bulk_read(fd, 0x01, in, 8, 100), 3);
  EXPECT_EQ(in[2], 3);
  usbdevfs_bulktransfer bad{0x03, 1, 100, buf};
  EXPECT_EQ(request(fd, USBDEVFS_BULK, &bad), -ENOENT);
  close_device(fd);
}

struct Urbs {
  usbdevfs_urb urb[4]{};
  uint8_t data[4][16]{};
  void submit(int fd, int i) {
    urb[i] = {};
    urb[i].type = USBDEVFS_URB_TYPE_BULK;
    urb[i].endpoint = 0x82;
    urb[i].buffer = data[i];
    urb[i].buffer_length = 16;
    ASSERT_EQ(request(fd, USBDEVFS_SUBMITURB, &urb[i]), 0);
  }
};

// A running board streaming from a CountingStream, opened once (the test
// claims the interface and closes the descriptor).
struct StreamingBoard {
  explicit StreamingBoard(bool block) {
    stream.block = block;
    board.set_stream_endpoint(&stream);
    fd = raw_open(board);
  }
  CountingStream stream;
  sim::UsbDeviceSim board{{.start_running = true}};
  int fd = -1;
};

usbdevfs_urb* reap(int fd, int* error = nullptr) {
  void* done = nullptr;
  int rc = request(fd, USBDEVFS_REAPURB, &done);
  if (error) *error = rc;
  return static_cast<usbdevfs_urb*>(done);
}

TEST(UsbDeviceSim, TransfersCompleteInSubmissionOrderAndDiscardEndsThem) {
  StreamingBoard b(false);
  CountingStream& stream = b.stream;
  const int fd = b.fd;
  ASSERT_EQ(claim(fd), 0);
  Urbs u;
  for (int i = 0; i < 3; ++i) u.submit(fd, i);
  for (int i = 0; i < 3; ++i) {
    usbdevfs_urb* done = reap(fd);
    ASSERT_EQ(done, &u.urb[i]);
    EXPECT_EQ(done->status, 0);
    EXPECT_EQ(done->actual_length, 16);
    EXPECT_EQ(u.data[i][15], i + 1);
  }
  void* none = nullptr;
  EXPECT_EQ(request(fd, USBDEVFS_REAPURBNDELAY, &none), -EAGAIN);

  stream.block = true;
  u.submit(fd, 0);
  u.submit(fd, 1);
  EXPECT_EQ(request(fd, USBDEVFS_DISCARDURB, &u.urb[1]), 0);
  EXPECT_EQ(request(fd, USBDEVFS_DISCARDURB, &u.urb[1]), -EINVAL);
  EXPECT_EQ(reap(fd), &u.urb[1]);
  EXPECT_EQ(u.urb[1].status, -ENOENT);
  // Releasing the interface kills the transfer the stream holds.
  EXPECT_EQ(release(fd), 0);
  EXPECT_EQ(reap(fd), &u.urb[0]);
  EXPECT_EQ(u.urb[0].status, -ENOENT);
  close(fd);
}

TEST(UsbDeviceSim, AGoneDeviceHandsBackItsTransfersThenFailsWithEnodev) {
  StreamingBoard b(true);
  const int fd = b.fd;
  ASSERT_EQ(claim(fd), 0);
  Urbs u;
  u.submit(fd, 0);
  u.submit(fd, 1);
  b.board.unplug();
  EXPECT_EQ(reap(fd), &u.urb[0]);
  EXPECT_EQ(reap(fd), &u.urb[1]);
  EXPECT_EQ(u.urb[1].status, -ENOENT);
  int error = 0;
  EXPECT_EQ(reap(fd, &error), nullptr);
  EXPECT_EQ(error, -ENODEV);
  EXPECT_EQ(release(fd), -ENODEV);
  close(fd);
}

TEST(UsbDeviceSim, ReleaseFromAnotherThreadEndsAPendingReap) {
  // What main does to a capture loop blocked in its reap: the release of
  // interface 0 cancels every queued transfer, and the blocked reap returns
  // them one by one. The descriptor is closed only after the reaper is done
  // with it, as the capture loop stops using it once the device is gone.
  StreamingBoard b(true);
  const int fd = b.fd;
  ASSERT_EQ(claim(fd), 0);
  Urbs u;
  for (int i = 0; i < 4; ++i) u.submit(fd, i);
  std::atomic<int> cancelled{0};
  std::atomic<int> last_error{0};
  std::thread reaper([&] {
    for (int reaped = 0; reaped < 4; ++reaped) {
      int error = 0;
      usbdevfs_urb* done = reap(fd, &error);
      if (!done) {
        last_error = error;
        return;
      }
      if (done->status == -ENOENT) ++cancelled;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(release(fd), 0);
  reaper.join();
  close(fd);
  EXPECT_EQ(cancelled, 4);
  EXPECT_EQ(last_error, 0);
  for (const auto& urb : u.urb) EXPECT_EQ(urb.status, -ENOENT);
}

}  // namespace
