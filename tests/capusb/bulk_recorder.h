// A usbfs backend for the command-stream tests: records every bulk
// transfer in order and answers reads from a script, or hands the command
// endpoints to a simulated board firmware. Installed for one test's scope,
// in front of a running simulated board that the library has opened, so
// the operations have a current device; every other usbfs request goes to
// that board's model.
#pragma once

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "capusb/command_stream.h"
#include "capusb/usbfs_seam.h"
#include "include/capusb.h"
#include "sim/firmware_model.h"
#include "sim/usb_device_sim.h"

namespace bulkrec {

using Bytes = std::vector<uint8_t>;

struct Transfer {
  unsigned endpoint;  // as it reached usbfs (direction bit included)
  Bytes data;         // bytes written, or bytes returned by a read
  unsigned length;    // requested length
  unsigned timeout;
};

struct Recorder {
  std::vector<Transfer> log;
  std::deque<Bytes> replies;  // scripted answers to reads, in order
  int fail_write = -1;        // index (among writes) of a write that fails
  int short_write = -1;       // index of a write that sends one byte less
  int fail_read = -1;         // index (among reads) of a read that fails (its bytes are lost)
  int short_read = -1;        // index of a read that returns one byte less
  int writes_seen = 0;
  int reads_seen = 0;
  sim::FirmwareModel* model = nullptr;  // when set, 0x01/0x81 go to it
  UsbfsIoctlFn device = nullptr;        // the simulated board's backend
};

inline Recorder& rec() {
  static Recorder r;
  return r;
}

inline int backend(int fd, unsigned long request, void* arg) {
  Recorder& r = rec();
  if (request != USBDEVFS_BULK) {
    if (r.device) return r.device(fd, request, arg);
    errno = ENOTTY;
    return -1;
  }
  auto* bt = static_cast<usbdevfs_bulktransfer*>(arg);
  auto* data = static_cast<uint8_t*>(bt->data);
  if ((bt->ep & 0x80) == 0) {
    const int index = r.writes_seen++;
    r.log.push_back({bt->ep, Bytes(data, data + bt->len), bt->len, bt->timeout});
    if (index == r.fail_write) {
      errno = EPIPE;
      return -1;
    }
    int sent = static_cast<int>(bt->len);
    if (index == r.short_write) --sent;
    if (r.model) {
      const int rc = r.model->bulk_out(data, static_cast<uint32_t>(sent));
      if (rc < 0) {
        errno = -rc;
        return -1;
      }
    }
    return sent;
  }
  const int read_index = r.reads_seen++;
  if (r.model && bt->ep == 0x81) {
    int rc = r.model->bulk_in(data, bt->len, bt->timeout);
    if (rc >= 0 && read_index == r.fail_read) rc = -EPROTO;
    if (rc < 0) {
      r.log.push_back({bt->ep, {}, bt->len, bt->timeout});
      errno = -rc;
      return -1;
    }
    if (read_index == r.short_read && rc > 0) --rc;
    r.log.push_back({bt->ep, Bytes(data, data + rc), bt->len, bt->timeout});
    return rc;
  }
  if (r.replies.empty() || read_index == r.fail_read) {
    const bool lost = !r.replies.empty();
    if (lost) r.replies.pop_front();
    r.log.push_back({bt->ep, {}, bt->len, bt->timeout});
    errno = lost ? EPROTO : ETIMEDOUT;
    return -1;
  }
  Bytes reply = r.replies.front();
  r.replies.pop_front();
  if (reply.size() > bt->len) reply.resize(bt->len);
  if (read_index == r.short_read && !reply.empty()) reply.pop_back();
  std::memcpy(data, reply.data(), reply.size());
  r.log.push_back({bt->ep, reply, bt->len, bt->timeout});
  return static_cast<int>(reply.size());
}

// Installs the recorder for the lifetime of the object, with an empty
// command stream and a running simulated board opened as the current
// device (the open's own lines are not the test's).
class Scope {
 public:
  Scope() {
    rec() = Recorder{};
    g_command_stream = CommandStream{};
    testing::internal::CaptureStdout();
    handle_ = CAPUSB_open(512);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(handle_, 0) << "the simulated board did not open";
    rec().device = usbfs_get_backend();
    usbfs_set_backend(backend);
  }
  ~Scope() {
    usbfs_set_backend(rec().device);
    CAPUSB_close();
    rec() = Recorder{};
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  sim::UsbDeviceSim board_{sim::UsbSimConfig{.start_running = true}};
  int32_t handle_ = 0;
};

inline std::vector<Bytes> writes() {
  std::vector<Bytes> out;
  for (const Transfer& t : rec().log)
    if ((t.endpoint & 0x80) == 0) out.push_back(t.data);
  return out;
}

inline int reads() {
  int n = 0;
  for (const Transfer& t : rec().log) n += (t.endpoint & 0x80) != 0;
  return n;
}

// "60 01 FF FF" -> bytes.
inline Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace bulkrec
