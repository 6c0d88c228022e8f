// The usbfs transport: device search on real folder trees, and open,
// detach, claim, close and transfers against the simulated board.
#include "capusb/usbfs_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "capusb/usbfs_seam.h"
#include "sim/usb_device_sim.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A descriptor head of `length` bytes with the running board's ids.
std::string descriptor(size_t length = 18, uint8_t product_low = 0xC0) {
  // The vendor id is in bytes 8 and 9 and the product id in bytes 10 and 11, low byte first,
  // giving 0x0752 and 0xF2C0. Twelve bytes are therefore the shortest head that can match.
  std::string d = {18,         1, 0, 2, char(0xFF), char(0xFF), char(0xFF), 64, 0x52, 0x07, char(product_low),
                   char(0xF2), 0, 1, 0, 0,          0,          1};
  return d.substr(0, length);
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string();
}

// The descriptor opened for the listing is counted too, but it is there in each count and cancels
// out when two are compared.
int open_fd_count() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// Two roots of real folders; the test's working directory comes back.
class Discovery : public testing::Test {
 protected:
  // A descriptor, unlike a stored path, still leads back if the folder is renamed meanwhile.
  void SetUp() override { saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  void TearDown() override {
    usbfs_set_roots(nullptr, nullptr);
    if (fchdir(saved_cwd_) != 0) ADD_FAILURE() << "cannot return to the test's folder";
    close(saved_cwd_);
  }
  void use_roots(const std::string& first, const std::string& second) {
    // Copies are kept in the fixture because the arguments may be temporaries; the pointers handed
    // over stay valid until the roots are set again.
    first_ = first;
    second_ = second;
    usbfs_set_roots(first_.c_str(), second_.c_str());
  }
  std::string found() {
    char path[kUsbPathSize];
    return find_device(kRunningBoardIdentity, path) ? std::string(path) : std::string("none");
  }
  qvtest::TempDir dir_;
  std::string first_, second_;
  int saved_cwd_ = -1;
};

// Names of any length but three, or with a letter, must be passed over even though the file holds
// the right ids. The eleven and twelve byte cases mark the limit: with eleven bytes the high half
// of the product id is missing.
TEST_F(Discovery, OnlyThreeDigitNamesAtBothLevelsAndOnlyBusFolders) {
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    bool match;
  };
  const Case cases[] = {
      {"plain", "001/004", descriptor(), true},
      {"bus of two digits", "01/004", descriptor(), false},
      {"bus of four digits", "0001/004", descriptor(), false},
      {"bus with a letter", "0a1/004", descriptor(), false},
      {"device of two digits", "001/04", descriptor(), false},
      {"device of four digits", "001/0004", descriptor(), false},
      {"device with a letter", "001/00x", descriptor(), false},
      {"other product", "001/004", descriptor(18, 0x13), false},
      {"eleven bytes", "001/004", descriptor(11), false},
      {"twelve bytes", "001/004", descriptor(12), true},
      {"empty file", "001/004", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir root;
    root.write(c.file, c.bytes);
    // The second root does not exist, so a match can only come from the folder written for this
    // case.
    use_roots(root.path(), dir_.file("absent"));
    EXPECT_EQ(found(), c.match ? root.path() + "/" + c.file : "none");
  }
}

TEST_F(Discovery, ABusEntryThatIsNoFolderIsSkipped) {
  // "002" is a plain file carrying the ids; "003/005" is the real device.
  dir_.write("r/002", descriptor());
  dir_.write("r/003/005", descriptor());
  use_roots(dir_.file("r"), dir_.file("absent"));
  EXPECT_EQ(found(), dir_.file("r") + "/003/005");
  // With the real device gone, the plain file is the only entry with matching ids, and it still
  // must not be reported.
  unlink(dir_.file("r/003/005").c_str());
  EXPECT_EQ(found(), "none");
}

TEST_F(Discovery, TheSecondRootOnlyWhenTheFirstHasNoMatch) {
  dir_.write("one/001/002", descriptor(18, 0x13));
  dir_.write("two/001/007", descriptor());
  use_roots(dir_.file("one"), dir_.file("two"));
  // The search leaves the working directory alone (the settings file is
  // saved relative to the folder the viewer started in).
  const std::string before = cwd();
  // If the test already stood in the second root, the comparison of working directories below
  // would prove nothing. The path is resolved first because getcwd returns one without symbolic
  // links.
  ASSERT_NE(before, real_path(dir_.file("two")));
  EXPECT_EQ(found(), dir_.file("two") + "/001/007");
  EXPECT_EQ(cwd(), before);

  // Now both roots hold a match, and the first one wins.
  dir_.write("one/002/003", descriptor());
  EXPECT_EQ(found(), dir_.file("one") + "/002/003");
  EXPECT_EQ(cwd(), before);

  // No match anywhere.
  use_roots(dir_.file("two"), dir_.file("absent"));
  unlink(dir_.file("two/001/007").c_str());
  EXPECT_EQ(found(), "none");
  EXPECT_EQ(cwd(), before);
}

// A missing usbfs is an ordinary "no device": the result is 0, nothing is printed and no
// descriptor is left open.
TEST_F(Discovery, NoUsbfsAtAllFindsNothingSilently) {
  use_roots(dir_.file("absent1"), dir_.file("absent2"));
  int before = open_fd_count();
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(found(), "none");
  EXPECT_EQ(open_device(kRunningBoardIdentity), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(open_fd_count(), before);
}

// Checks, after each test's simulator is gone, that nothing stayed open.
class Transport : public testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(open_fd_count(), fds_before_); }
  // Set while the fixture is built, before the test body creates its simulator, so the simulator's
  // own descriptors count as leaks if they stay.
  int fds_before_ = open_fd_count();
};

TEST_F(Transport, OpenConfiguresAndClaimsCloseReleases) {
  sim::UsbDeviceSim board;
  CaptureStderr();
  int32_t fd = open_device(kBareFx2Identity);
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(board.interface_claimed());
  EXPECT_EQ(close_device(fd), 1);
  EXPECT_FALSE(board.interface_claimed());
  EXPECT_EQ(GetCapturedStderr(), "");
  // The board is still there but shows the bare identity, so a search for the running one finds
  // nothing.
  EXPECT_EQ(open_device(kRunningBoardIdentity), 0);
}

// A bound driver would block the claim. It must be removed without an error line, and the caller
// just gets a claimed descriptor.
TEST_F(Transport, AKernelDriverIsDetachedAndTheOpenRetried) {
  sim::UsbDeviceSim board;
  board.bind_kernel_driver("usbtest");
  CaptureStderr();
  int32_t fd = open_device(kBareFx2Identity);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(board.interface_claimed());
  close_device(fd);
}

// The interface is held by another usbfs user here, not by a kernel driver, so the open gives up
// with the busy error. The descriptor count after the test also shows that the refused open closed
// its file.
TEST_F(Transport, AClaimOfAnotherUsbfsUserIsNotTakenAway) {
  sim::UsbDeviceSim board;
  board.hold_claim_by_other_user(true);
  CaptureStderr();
  EXPECT_EQ(open_device(kBareFx2Identity), 0);
  EXPECT_EQ(GetCapturedStderr(), "ERR: open_device CLAIMINTERFACE: Device or resource busy\n");
}

TEST_F(Transport, DetachReportsAFailedDisconnect) {
  sim::UsbDeviceSim board;
  // Opened directly, since open_device would claim the interface and detach a driver by itself.
  int fd = open(board.device_path().c_str(), O_RDWR | O_CLOEXEC);
  CaptureStderr();
  // Nothing is bound: usbfs answers the disconnect with ENODATA.
  EXPECT_EQ(detach_device(fd), 0);
  EXPECT_EQ(GetCapturedStderr(), "ERR: detach device : No data available\n");
  board.bind_kernel_driver("usbtest");
  EXPECT_EQ(detach_device(fd), 1);
  close(fd);
}

TEST_F(Transport, FailedRequestsPrintTheirLines) {
  // Starts with the firmware running, because the bare board does not answer to the identity
  // opened next.
  sim::UsbDeviceSim board({.start_running = true});
  int32_t fd = open_device(kRunningBoardIdentity);
  ASSERT_GT(fd, 0);
  board.fail_control_transfer(1);
  uint8_t byte = 1;
  CaptureStdout();
  CaptureStderr();
  // Only the first transfer is made to fail. The second, with the same arguments, returns the
  // number of bytes moved, which is 1.
  EXPECT_EQ(ctrl_transfer(fd, 0x40, 0xA0, 0x1000, 0, &byte, 1, 3000), 0);
  EXPECT_EQ(ctrl_transfer(fd, 0x40, 0xA0, 0x1000, 0, &byte, 1, 3000), 1);
  // No stream source: the reads time out. The prefix shows the number as passed.
  EXPECT_EQ(bulk_read(fd, 0x82, &byte, 1, 10), 0);
  EXPECT_EQ(bulk_read(fd, 0x02, &byte, 1, 10), 0);
  EXPECT_EQ(bulk_write(fd, 0x01, &byte, 1, 10), 0);
  // Only reads print a prefix here; the control transfer and the bulk write report on standard
  // error alone.
  EXPECT_EQ(GetCapturedStdout(), "ERR ep=82: ERR ep=2: ");
  EXPECT_EQ(GetCapturedStderr(),
            "ERR: ctrl_transfer: Broken pipe\n"
            "bulk_read: Connection timed out\n"
            "bulk_read: Connection timed out\n"
            "ERR: bulk_write: Connection timed out\n");
  CaptureStderr();
  board.unplug();
  // The release fails because the device is gone, yet closing still returns 1: the error line is
  // the only sign, and the descriptor must not stay open.
  EXPECT_EQ(close_device(fd), 1);
  EXPECT_EQ(GetCapturedStderr(), "ERR: USB_FS_RELEASEINTERFACE: No such device\n");
}

}  // namespace
