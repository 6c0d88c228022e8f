// A usbfs backend for the command-stream tests: records every bulk
// transfer in order and answers reads from a script, or hands the command
// endpoints to a simulated board firmware. Installed for one test's scope.
#pragma once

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
#include "sim/firmware_model.h"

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
  std::deque<Bytes> replies;   // scripted answers to reads, in order
  int fail_write = -1;         // index (among writes) of a write that fails
  int short_write = -1;        // index of a write that sends one byte less
  int writes_seen = 0;
  sim::FirmwareModel* model = nullptr;  // when set, 0x01/0x81 go to it
};

inline Recorder& rec() {
  static Recorder r;
  return r;
}

inline int backend(int /*fd*/, unsigned long request, void* arg) {
  if (request != USBDEVFS_BULK) {
    errno = ENOTTY;
    return -1;
  }
  auto* bt = static_cast<usbdevfs_bulktransfer*>(arg);
  Recorder& r = rec();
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
  if (r.model && bt->ep == 0x81) {
    const int rc = r.model->bulk_in(data, bt->len, bt->timeout);
    if (rc < 0) {
      r.log.push_back({bt->ep, {}, bt->len, bt->timeout});
      errno = -rc;
      return -1;
    }
    r.log.push_back({bt->ep, Bytes(data, data + rc), bt->len, bt->timeout});
    return rc;
  }
  if (r.replies.empty()) {
    r.log.push_back({bt->ep, {}, bt->len, bt->timeout});
    errno = ETIMEDOUT;
    return -1;
  }
  Bytes reply = r.replies.front();
  r.replies.pop_front();
  if (reply.size() > bt->len) reply.resize(bt->len);
  std::memcpy(data, reply.data(), reply.size());
  r.log.push_back({bt->ep, reply, bt->len, bt->timeout});
  return static_cast<int>(reply.size());
}

// Installs the recorder for the lifetime of the object, with an empty
// command stream.
class Scope {
 public:
  Scope() {
    rec() = Recorder{};
    g_command_stream = CommandStream{};
    usbfs_set_backend(backend);
  }
  ~Scope() {
    usbfs_set_backend(nullptr);
    rec() = Recorder{};
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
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
