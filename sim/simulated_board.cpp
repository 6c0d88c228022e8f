// The simulated board: device model, firmware model and stream source wired
// together behind the usbfs seam, with the kernel-interface faults in front.
#include "sim/simulated_board.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstring>
#include <stdexcept>

#include "capusb/usbfs_seam.h"

namespace sim {

namespace {

std::atomic<SimulatedBoard*> g_board{nullptr};
std::atomic<UsbfsIoctlFn> g_inner{nullptr};

// Takes one from `counter` if it is above zero.
bool take_one(std::atomic<uint32_t>& counter) {
  uint32_t n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

UsbSimConfig usb_config(const SimulatedBoardOptions& o) {
  UsbSimConfig c;
  c.start_running = o.start_running;
  c.reenumerate_delay_ms = o.reenumerate_delay_ms;
  c.real_time = o.real_time;
  return c;
}

StreamSourceOptions stream_options(const SimulatedBoardOptions& o) {
  StreamSourceOptions s;
  s.frames_per_second = o.frames_per_second;
  s.sample_rate_hz = o.sample_rate_hz;
  s.clock = o.stream_clock;
  return s;
}

}  // namespace

struct SimulatedBoard::Shadow {
  usbdevfs_urb* user = nullptr;
  std::vector<uint8_t> data;  // the "kernel" buffer
  usbdevfs_urb urb{};         // what the device model sees (last: it ends in
                              // a flexible array of isochronous frames)
};

SimulatedBoard::SimulatedBoard(const SimulatedBoardOptions& options)
    : stream_([this] { return firmware_.fpga_view(); }, stream_options(options)) {
  // The device model installs itself as the seam's backend and roots; this
  // layer then goes in front of it.
  usb_ = std::make_unique<UsbDeviceSim>(usb_config(options));
  usb_->set_command_endpoints(&firmware_);
  usb_->set_stream_endpoint(&stream_);
  SimulatedBoard* expected = nullptr;
  if (!g_board.compare_exchange_strong(expected, this)) {
    throw std::logic_error("simulated board: another board is installed");
  }
  g_inner = usbfs_get_backend();
  usbfs_set_backend(&SimulatedBoard::backend);
}

SimulatedBoard::~SimulatedBoard() {
  usbfs_set_backend(g_inner.load());
  g_board = nullptr;
  // The device model's destructor ends its transfers (the stream source sees
  // them cancelled) and restores the seam's defaults.
  usb_.reset();
}

void SimulatedBoard::fail_reaps(uint32_t count, int err) {
  reap_err_ = err;
  reap_failures_ = count;
}

void SimulatedBoard::fail_submissions(uint32_t skip, uint32_t count, int err) {
  submit_err_ = err;
  submit_skip_ = skip;
  submit_failures_ = count;
}

void SimulatedBoard::disconnect_after(uint32_t transfers) {
  // The unplug itself happens on the host's next usbfs request: the stream
  // source runs on the device model's transfer thread, which an unplug has
  // to wait for.
  stream_.disconnect_after(transfers, [this] { unplug_pending_ = true; });
}

SimulatedBoard::Counters SimulatedBoard::counters() const {
  Counters c;
  c.reaps = reaps_.load();
  c.failed_reaps = failed_reaps_.load();
  c.submissions = submissions_.load();
  c.failed_submissions = failed_submissions_.load();
  c.reaps_waiting = reaps_waiting_.load();
  return c;
}

int SimulatedBoard::backend(int fd, unsigned long request, void* arg) {
  SimulatedBoard* board = g_board.load();
  if (board) return board->intercept(fd, request, arg);
  const UsbfsIoctlFn inner = g_inner.load();
  if (!inner) {
    errno = ENODEV;
    return -1;
  }
  return inner(fd, request, arg);
}

int SimulatedBoard::intercept(int fd, unsigned long request, void* arg) {
  if (unplug_pending_.exchange(false)) usb_->unplug();
  if ((request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) && take_one(reap_failures_)) {
    ++failed_reaps_;
    errno = reap_err_.load();
    return -1;
  }
  if (request == USBDEVFS_SUBMITURB && !take_one(submit_skip_) && take_one(submit_failures_)) {
    ++failed_submissions_;
    errno = submit_err_.load();
    return -1;
  }
  switch (request) {
    case USBDEVFS_SUBMITURB: return submit(fd, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: return reap(fd, request, arg);
    case USBDEVFS_DISCARDURB: return discard(fd, arg);
    default: return g_inner.load()(fd, request, arg);
  }
}

// usbfs copies the caller's record at submission and writes nothing back
// until the reap; the model gets a copy whose buffer is ours.
int SimulatedBoard::submit(int fd, void* arg) {
  auto* user = static_cast<usbdevfs_urb*>(arg);
  Shadow* shadow;
  {
    std::lock_guard<std::mutex> hold(shadow_mutex_);
    std::unique_ptr<Shadow>& slot = by_user_[user];
    if (!slot) slot = std::make_unique<Shadow>();
    shadow = slot.get();
  }
  shadow->user = user;
  shadow->urb = *user;
  if (user->buffer_length > 0) {
    shadow->data.resize(static_cast<size_t>(user->buffer_length));
    shadow->urb.buffer = shadow->data.data();
  }
  const int rc = g_inner.load()(fd, USBDEVFS_SUBMITURB, &shadow->urb);
  if (rc >= 0) ++submissions_;
  return rc;
}

// The reap hands the caller its own record, now with the status, the
// length and the received bytes.
int SimulatedBoard::reap(int fd, unsigned long request, void* arg) {
  ++reaps_waiting_;
  void* got = nullptr;
  const int rc = g_inner.load()(fd, request, &got);
  --reaps_waiting_;
  if (rc < 0) return rc;
  ++reaps_;
  Shadow* shadow = nullptr;
  {
    std::lock_guard<std::mutex> hold(shadow_mutex_);
    for (auto& entry : by_user_) {
      if (&entry.second->urb == got) shadow = entry.second.get();
    }
  }
  if (!shadow) {  // a record submitted before this board was installed
    *static_cast<void**>(arg) = got;
    return rc;
  }
  usbdevfs_urb* user = shadow->user;
  user->status = shadow->urb.status;
  user->actual_length = shadow->urb.actual_length;
  if (user->actual_length > 0 && user->buffer) {
    std::memcpy(user->buffer, shadow->data.data(), static_cast<size_t>(user->actual_length));
  }
  *static_cast<void**>(arg) = user;
  return rc;
}

int SimulatedBoard::discard(int fd, void* arg) {
  void* inner = arg;
  {
    std::lock_guard<std::mutex> hold(shadow_mutex_);
    auto it = by_user_.find(arg);
    if (it != by_user_.end()) inner = &it->second->urb;
  }
  return g_inner.load()(fd, USBDEVFS_DISCARDURB, inner);
}

}  // namespace sim
