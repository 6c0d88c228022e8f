// Fuzz target for the firmware record chain: the input is which load
// request, if any, the board refuses, and an unpacked firmware image. The chain goes to a usbfs backend
// that takes the FX2's load requests. Checked against the chain walked by
// hand: each request is the load request for one record, its data lies
// inside the image, the records are sent in order up to the one with the
// last-record flag, one dot is printed per record written, and a record
// that fails or that the image does not hold whole ends the load with the
// one line "firmware load error (<address> <length field> <data offset>)".
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capusb/device_open.h"
#include "capusb/usbfs_seam.h"
#include "tests/fuzz/harness.h"

namespace {

constexpr int kHandle = 77;

struct Board {
  const uint8_t* image = nullptr;
  size_t size = 0;
  uint32_t requests = 0;
  uint32_t refuse_at = 0;                            // 1-based; 0: none
  std::vector<std::pair<uint16_t, size_t>> written;  // address, data offset
};
Board g_board;

int load_requests(int fd, unsigned long request, void* arg) {
  QV_FUZZ_CHECK(fd == kHandle && request == USBDEVFS_CONTROL);
  const auto* t = static_cast<const usbdevfs_ctrltransfer*>(arg);
  QV_FUZZ_CHECK(t->bRequestType == 0x40 && t->bRequest == 0xA0 && t->wIndex == 0 && t->timeout == 3000);
  const auto* data = static_cast<const uint8_t*>(t->data);
  // The data of a record lies inside the image.
  QV_FUZZ_CHECK(data >= g_board.image && data + t->wLength <= g_board.image + g_board.size);
  if (++g_board.requests == g_board.refuse_at) {
    errno = EPIPE;
    return -1;
  }
  g_board.written.emplace_back(t->wValue, static_cast<size_t>(data - g_board.image));
  return t->wLength;
}

}  // namespace

// Byte 0 picks the load request the board refuses (none unless its low
// two bits are 0); the rest is the image, read in place: it ends where the
// input ends, so a read past it stops the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvfuzz::take_stdout();
  if (size < 1) return 0;
  const uint32_t refuse_at = data[0] % 4 ? 0 : 1 + data[0] / 4 % 8;
  const uint8_t* image = data + 1;
  const size_t image_size = size - 1;
  g_board.image = image;
  g_board.size = image_size;
  g_board.requests = 0;
  g_board.refuse_at = refuse_at;
  g_board.written.clear();
  usbfs_set_backend(load_requests);

  const int loaded = fx2_load_firmware(kHandle, image, static_cast<int32_t>(image_size));
  usbfs_set_backend(nullptr);

  // The chain by hand: records from offset 8, each a big-endian length
  // field (bit 15: last record) and address, then the data.
  std::string want_out;
  int want = 0;
  size_t offset = 8;
  size_t attempts = 0;
  size_t written = 0;
  for (;;) {
    const bool header = offset + 4 <= image_size;
    const unsigned field = header ? (image[offset] << 8 | image[offset + 1]) : 0;
    const unsigned address = header ? (image[offset + 2] << 8 | image[offset + 3]) : 0;
    const size_t n = field & 0x7FFF;
    const bool whole = header && offset + 4 + n <= image_size;
    if (!whole || ++attempts == refuse_at) {
      char line[64];
      snprintf(line, sizeof line, "firmware load error (%X %X %X)\n", address, field,
               static_cast<unsigned>(offset + 4));
      want_out += line;
      break;
    }
    QV_FUZZ_CHECK(written < g_board.written.size());
    QV_FUZZ_CHECK(g_board.written[written].first == address && g_board.written[written].second == offset + 4);
    ++written;
    want_out += ".";
    if (field & 0x8000) {
      want = 1;
      break;
    }
    offset += 4 + n;
  }
  QV_FUZZ_CHECK(loaded == want);
  QV_FUZZ_CHECK(g_board.written.size() == written);
  QV_FUZZ_CHECK(g_board.requests == attempts);
  QV_FUZZ_CHECK(qvfuzz::take_stdout() == want_out);
  return 0;
}
