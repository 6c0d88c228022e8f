// The usbfs model of the simulated board (see usb_device_sim.h): device
// files in a temporary root, usbfs request semantics as the Linux kernel
// implements them in drivers/usb/core/devio.c, the FX2's load request and
// CPUCS, re-enumeration after the firmware starts, and the bulk and
// asynchronous transfers of the running firmware.
#include "sim/usb_device_sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "capusb/device_open.h"
#include "capusb/usbfs_seam.h"
#include "sim/fx2_chip.h"

namespace sim {
namespace {

// Time the freshly started firmware needs before it drops off the bus to
// re-enumerate; the host's last requests on the bare device (the release
// of its interface) come in well before that.
constexpr int64_t kDropOffManualMs = 1;
constexpr int64_t kDropOffRealMs = 20;

// First file-offset tag of a session: far beyond any descriptor file, and
// within a 32-bit off_t.
constexpr off_t kFirstSessionTag = off_t{1} << 30;

struct Device {
  int devnum = 0;
  bool running = false;  // running-board identity, else bare FX2
  std::string path;
  dev_t st_dev = 0;
  ino_t st_ino = 0;
  bool present = true;
  std::atomic<bool> gone{false};  // cancel flag of synchronous stream reads
  std::string kernel_driver;      // driver bound to interface 0, "" none
  bool other_user_claim = false;  // interface 0 held by another usbfs user
  uint64_t claim_owner = 0;       // session holding interface 0, 0 none
};

struct UrbEntry {
  usbdevfs_urb* urb = nullptr;
  uint64_t session = 0;
  std::shared_ptr<Device> device;
  std::atomic<bool> cancel{false};
};

struct Session {
  std::shared_ptr<Device> device;
  std::deque<usbdevfs_urb*> completed;  // reaped in completion order
  int in_flight = 0;                    // submitted, not completed
};

// The one active simulator behind the seam, with a count of requests in
// progress so the destructor can wait until none uses it.
std::mutex g_active_mutex;
std::condition_variable g_active_cv;
UsbDeviceSim::Impl* g_active = nullptr;
int g_active_calls = 0;

int backend(int fd, unsigned long request, void* arg);
void sleep_advancing(int64_t nanoseconds);

}  // namespace

struct UsbDeviceSim::Impl {
  UsbSimConfig config;
  std::string root;
  std::string absent_root;
  std::string bus_dir;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<Device>> by_inode;
  std::shared_ptr<Device> present;
  std::map<uint64_t, Session> sessions;
  off_t next_tag = kFirstSessionTag;
  int next_devnum = 2;

  // The FX2 chip: its RAM and CPU reset bit survive re-enumeration.
  Fx2Chip fx2;

  // Re-enumeration in progress: times on the simulator clock, -1 none.
  bool booting = false;
  int64_t drop_at = -1;
  int64_t appear_at = -1;

  int64_t manual_now = 0;
  int fail_control_nth = 0;
  int resets = 0;
  int controls = 0;

  std::mutex command_mu;  // serialises calls into the firmware model
  CommandEndpoints* commands = nullptr;
  StreamEndpoint* stream = nullptr;

  std::deque<std::shared_ptr<UrbEntry>> queue;  // submitted, in order
  std::shared_ptr<UrbEntry> current;            // in the stream endpoint now
  std::thread worker;
  std::thread timer;

  int64_t now_locked() const {
    if (!config.real_time) return manual_now;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
  }

  // ---- device files ----------------------------------------------------

  std::shared_ptr<Device> create_device_locked(bool running) {
    auto dev = std::make_shared<Device>();
    dev->devnum = next_devnum++;
    dev->running = running;
    char name[8];
    snprintf(name, sizeof(name), "%03d", dev->devnum % 1000);
    dev->path = bus_dir + "/" + name;
    auto bytes = board_descriptors(running ? kRunningProduct : kBareProduct,
                                   fx2.firmware_packet_size() ? fx2.firmware_packet_size() : 512);
    // Written under a name the device search skips, then renamed, so a
    // search running meanwhile never sees a partial descriptor.
    std::string tmp = bus_dir + "/.new";
    int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    struct stat st;
    if (!ok || rename(tmp.c_str(), dev->path.c_str()) != 0 || stat(dev->path.c_str(), &st) != 0) {
      unlink(tmp.c_str());
      return nullptr;
    }
    dev->st_dev = st.st_dev;
    dev->st_ino = st.st_ino;
    by_inode[{st.st_dev, st.st_ino}] = dev;
    present = dev;
    return dev;
  }

  // The device leaves the bus: its file goes, its transfers are cancelled
  // and later requests on its handles fail with ENODEV.
  void remove_present_locked(std::unique_lock<std::mutex>& lk) {
    if (!present) return;
    auto dev = present;
    present = nullptr;
    dev->present = false;
    dev->gone = true;
    unlink(dev->path.c_str());
    kill_transfers_locked(lk, [&](const UrbEntry& e) { return e.device == dev; });
    cv.notify_all();
  }

  void process_events_locked(std::unique_lock<std::mutex>& lk) {
    int64_t now = now_locked();
    if (drop_at >= 0 && now >= drop_at) {
      drop_at = -1;
      remove_present_locked(lk);
    }
    if (drop_at < 0 && appear_at >= 0 && now >= appear_at) {
      appear_at = -1;
      booting = false;
      create_device_locked(true);
    }
  }

  // The CPU left reset with an image in RAM: the firmware starts, drops
  // off the bus and comes back under its own identity.
  void start_firmware_locked() {
    booting = true;
    int64_t now = now_locked();
    int64_t drop = config.real_time ? kDropOffRealMs : kDropOffManualMs;
    drop_at = now + drop;
    appear_at = config.reenumerate_delay_ms < 0 ? -1 : now + std::max(drop, config.reenumerate_delay_ms);
    cv.notify_all();
  }

  // ---- sessions ----------------------------------------------------------

  // Finds the session of the open file description behind fd, creating
  // one on its first request. Returns 0 or -errno.
  int resolve_locked(int fd, uint64_t* token, std::shared_ptr<Device>* device) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -EBADF;
    auto it = by_inode.find({st.st_dev, st.st_ino});
    if (it == by_inode.end()) return -ENOTTY;
    off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset > 0) {
      auto s = sessions.find(static_cast<uint64_t>(offset));
      if (s != sessions.end() && s->second.device == it->second) {
        *token = static_cast<uint64_t>(offset);
        *device = it->second;
        return 0;
      }
    }
    if (!it->second->present) return -ENODEV;
    off_t tag = next_tag++;
    if (lseek(fd, tag, SEEK_SET) != tag) return -EBADF;
    sessions[static_cast<uint64_t>(tag)].device = it->second;
    *token = static_cast<uint64_t>(tag);
    *device = it->second;
    return 0;
  }

  // Whether fd still names the session (not closed, not reused).
  static bool fd_is_session(int fd, uint64_t token, const Device& dev) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != dev.st_dev || st.st_ino != dev.st_ino) return false;
    return lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(token);
  }

  // Whether any open descriptor of this process still carries the
  // session's tag; a session whose descriptions are all closed lost its
  // claim, as the kernel releases claims on the last close.
  static bool session_alive(uint64_t token, const Device& dev) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return true;
    bool alive = false;
    while (const dirent* e = readdir(dir)) {
      char* end = nullptr;
      long fd = strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end) continue;
      if (fd_is_session(static_cast<int>(fd), token, dev)) {
        alive = true;
        break;
      }
    }
    closedir(dir);
    return alive;
  }

  // Interface 0 for a request of `token`: claimed already, or free and
  // claimed now (usbfs claims implicitly on first use). Returns 0 or -errno.
  int ensure_claim_locked(uint64_t token, Device& dev) {
    if (dev.claim_owner == token) return 0;
    if (!dev.kernel_driver.empty() || dev.other_user_claim) return -EBUSY;
    if (dev.claim_owner != 0 && session_alive(dev.claim_owner, dev)) return -EBUSY;
    dev.claim_owner = token;
    return 0;
  }

  // ---- asynchronous transfers ---------------------------------------------

  void complete_locked(UrbEntry& e, int status, int actual) {
    e.urb->status = status;
    e.urb->actual_length = actual;
    auto s = sessions.find(e.session);
    if (s != sessions.end()) {
      s->second.completed.push_back(e.urb);
      --s->second.in_flight;
    }
    cv.notify_all();
  }

  // Cancels the matching transfers the way usb_kill_urb does: each ends
  // with -ENOENT, still in submission order, and this returns only once
  // none is in the stream endpoint any more.
  template <typename Match>
  void kill_transfers_locked(std::unique_lock<std::mutex>& lk, Match match) {
    for (auto& e : queue) {
      if (match(*e)) e->cancel = true;
    }
    if (current && match(*current)) {
      auto entry = current;
      entry->cancel = true;
      cv.notify_all();
      cv.wait(lk, [&] { return current != entry; });
    }
    for (auto it = queue.begin(); it != queue.end();) {
      if (match(**it)) {
        complete_locked(**it, -ENOENT, 0);
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
  }

  void worker_loop() {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      auto entry = queue.front();
      queue.pop_front();
      current = entry;
      // Without a stream source the device NAKs: the transfer waits until
      // it is cancelled.
      cv.wait(lk, [&] { return stream != nullptr || entry->cancel || stopping; });
      int rc = -ENOENT;
      if (stream && !entry->cancel && !stopping) {
        StreamEndpoint* endpoint = stream;
        lk.unlock();
        rc = endpoint->next_transfer(static_cast<uint8_t*>(entry->urb->buffer),
                                     static_cast<uint32_t>(entry->urb->buffer_length), entry->cancel);
        lk.lock();
      }
      if (entry->cancel || stopping) {
        complete_locked(*entry, -ENOENT, rc > 0 ? rc : 0);
      } else if (rc < 0) {
        complete_locked(*entry, rc, 0);
      } else {
        complete_locked(*entry, 0, rc);
      }
      current = nullptr;
      cv.notify_all();
    }
  }

  void timer_loop() {
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping) {
      process_events_locked(lk);
      int64_t next = drop_at >= 0 ? drop_at : appear_at;
      if (next < 0) {
        cv.wait(lk);
      } else {
        cv.wait_until(lk, start + std::chrono::milliseconds(next));
      }
    }
  }

  // ---- requests --------------------------------------------------------------

  int control_locked(Device& dev, usbdevfs_ctrltransfer* t, bool* firmware_started) {
    ++controls;
    if (fail_control_nth > 0 && --fail_control_nth == 0) return -EPIPE;
    if (t->wLength && !t->data) return -EFAULT;
    bool in = t->bRequestType & 0x80;
    uint8_t* data = static_cast<uint8_t*>(t->data);
    // The FX2's load request (vendor 0xA0) is answered by the chip itself,
    // with or without firmware: RAM upload and download by address.
    if ((t->bRequestType & 0x7F) == 0x40 && t->bRequest == 0xA0) {
      bool started = false;
      int rc = fx2.load_request(in, t->wValue, data, t->wLength, !booting, &started);
      if (started) {
        start_firmware_locked();
        *firmware_started = true;
      }
      return rc;
    }
    // GET_DESCRIPTOR(DEVICE), which any host may ask.
    if (t->bRequestType == 0x80 && t->bRequest == 6 && (t->wValue >> 8) == 1) {
      auto d = board_descriptors(dev.running ? kRunningProduct : kBareProduct, 512);
      int n = std::min<int>(t->wLength, 18);
      std::memcpy(data, d.data(), static_cast<size_t>(n));
      return n;
    }
    return -EPIPE;
  }

  int ioctl(int fd, unsigned long request, void* arg) {
    std::unique_lock<std::mutex> lk(mu);
    if (stopping) return -ENODEV;
    uint64_t token = 0;
    std::shared_ptr<Device> dev;
    int rc = resolve_locked(fd, &token, &dev);
    if (rc < 0) return rc;

    // Reaping is allowed after the device has gone, as in usbfs.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
      bool block = request == USBDEVFS_REAPURB;
      for (;;) {
        Session& s = sessions[token];
        if (!s.completed.empty()) {
          *static_cast<void**>(arg) = s.completed.front();
          s.completed.pop_front();
          return 0;
        }
        if (!dev->present || stopping) return -ENODEV;
        if (!block) return -EAGAIN;
        // usbfs waits until a transfer completes; the slices only let the
        // model notice a handle closed or reused under the waiting thread.
        cv.wait_for(lk, std::chrono::milliseconds(20));
        // A reap in progress holds its file, as the kernel's does: a
        // transfer that completed meanwhile (the interface release of a
        // close from another thread cancels them all) is still handed
        // back, even when the handle was closed since.
        if (!sessions[token].completed.empty()) continue;
        if (!fd_is_session(fd, token, *dev)) return -EBADF;
      }
    }
    if (!dev->present) return -ENODEV;

    switch (request) {
      case USBDEVFS_SETCONFIGURATION: {
        unsigned value = *static_cast<unsigned*>(arg);
        if (value != 1) return -EINVAL;
        // A kernel driver bound to an interface makes the request fail.
        // (Kernels also refuse it while usbfs holds an interface; the model
        // lets that case through so it surfaces at the claim.)
        if (!dev->kernel_driver.empty()) return -EBUSY;
        return 0;
      }
      case USBDEVFS_CLAIMINTERFACE: {
        if (*static_cast<unsigned*>(arg) != 0) return -ENOENT;
        return ensure_claim_locked(token, *dev);
      }
      case USBDEVFS_RELEASEINTERFACE: {
        if (*static_cast<unsigned*>(arg) != 0) return -ENOENT;
        if (dev->claim_owner != token) return -EINVAL;
        dev->claim_owner = 0;
        kill_transfers_locked(lk, [&](const UrbEntry& e) { return e.session == token; });
        return 0;
      }
      case USBDEVFS_GETDRIVER: {
        auto* gd = static_cast<usbdevfs_getdriver*>(arg);
        if (gd->interface != 0) return -EINVAL;
        const char* name = nullptr;
        if (dev->claim_owner != 0 || dev->other_user_claim) {
          name = "usbfs";
        } else if (!dev->kernel_driver.empty()) {
          name = dev->kernel_driver.c_str();
        } else {
          return -ENODATA;
        }
        snprintf(gd->driver, sizeof(gd->driver), "%s", name);
        return 0;
      }
      case USBDEVFS_IOCTL: {
        auto* cmd = static_cast<usbdevfs_ioctl*>(arg);
        if (cmd->ifno != 0) return -EINVAL;
        if (cmd->ioctl_code != static_cast<int>(USBDEVFS_DISCONNECT)) return -ENOTTY;
        // DISCONNECT unbinds whichever driver holds the interface.
        if (!dev->kernel_driver.empty()) {
          dev->kernel_driver.clear();
          return 0;
        }
        if (dev->claim_owner != 0 || dev->other_user_claim) {
          uint64_t owner = dev->claim_owner;
          dev->claim_owner = 0;
          dev->other_user_claim = false;
          kill_transfers_locked(lk, [&](const UrbEntry& e) { return e.session == owner; });
          return 0;
        }
        return -ENODATA;
      }
      case USBDEVFS_RESET: {
        ++resets;
        // The kernel unbinds every interface driver that has no pre- and
        // post-reset hooks before it resets the port, usbfs included: the
        // claim on interface 0 is gone afterwards and the holder's
        // transfers on it end; the next transfer claims it implicitly.
        uint64_t owner = dev->claim_owner;
        dev->claim_owner = 0;
        dev->other_user_claim = false;
        if (owner != 0) kill_transfers_locked(lk, [&](const UrbEntry& e) { return e.session == owner; });
        return 0;
      }
      case USBDEVFS_CONTROL: {
        bool started = false;
        rc = control_locked(*dev, static_cast<usbdevfs_ctrltransfer*>(arg), &started);
        if (started) {
          // The firmware boots afresh: the model's firmware state is new.
          CommandEndpoints* endpoints = commands;
          lk.unlock();
          if (endpoints) {
            std::lock_guard<std::mutex> guard(command_mu);
            endpoints->power_cycle();
          }
        }
        return rc;
      }
      case USBDEVFS_BULK: {
        auto* t = static_cast<usbdevfs_bulktransfer*>(arg);
        if (!dev->running) return -ENOENT;
        unsigned ep = t->ep & 0xFF;
        if (ep != 0x01 && ep != 0x81 && ep != 0x82) return -ENOENT;
        if (t->len && !t->data) return -EFAULT;
        rc = ensure_claim_locked(token, *dev);
        if (rc < 0) return rc;
        uint8_t* data = static_cast<uint8_t*>(t->data);
        if (ep == 0x82) {
          StreamEndpoint* endpoint = stream;
          if (!endpoint) return -ETIMEDOUT;
          lk.unlock();
          return endpoint->next_transfer(data, t->len, dev->gone);
        }
        CommandEndpoints* endpoints = commands;
        if (!endpoints) return -ETIMEDOUT;
        lk.unlock();
        std::lock_guard<std::mutex> guard(command_mu);
        if (ep == 0x01) return endpoints->bulk_out(data, t->len);
        return endpoints->bulk_in(data, t->len, t->timeout);
      }
      case USBDEVFS_SUBMITURB: {
        auto* urb = static_cast<usbdevfs_urb*>(arg);
        if (urb->type != USBDEVFS_URB_TYPE_BULK) return -EINVAL;
        if (!dev->running || urb->endpoint != 0x82) return -ENOENT;
        if (urb->buffer_length < 0 || (urb->buffer_length && !urb->buffer)) return -EFAULT;
        rc = ensure_claim_locked(token, *dev);
        if (rc < 0) return rc;
        urb->status = -EINPROGRESS;
        urb->actual_length = 0;
        auto entry = std::make_shared<UrbEntry>();
        entry->urb = urb;
        entry->session = token;
        entry->device = dev;
        queue.push_back(entry);
        ++sessions[token].in_flight;
        cv.notify_all();
        return 0;
      }
      case USBDEVFS_DISCARDURB: {
        auto* urb = static_cast<usbdevfs_urb*>(arg);
        bool found = (current && current->urb == urb && current->session == token);
        for (auto& e : queue) found = found || (e->urb == urb && e->session == token);
        if (!found) return -EINVAL;
        kill_transfers_locked(lk, [&](const UrbEntry& e) { return e.urb == urb && e.session == token; });
        return 0;
      }
      default: return -ENOTTY;
    }
  }
};

namespace {

int backend(int fd, unsigned long request, void* arg) {
  UsbDeviceSim::Impl* impl;
  {
    std::lock_guard<std::mutex> guard(g_active_mutex);
    impl = g_active;
    if (!impl) {
      errno = ENODEV;
      return -1;
    }
    ++g_active_calls;
  }
  int rc = impl->ioctl(fd, request, arg);
  {
    std::lock_guard<std::mutex> guard(g_active_mutex);
    --g_active_calls;
  }
  g_active_cv.notify_all();
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  return rc;
}

// The library's one-second pauses advance the simulator's clock instead.
void sleep_advancing(int64_t nanoseconds) {
  UsbDeviceSim::Impl* impl;
  {
    std::lock_guard<std::mutex> guard(g_active_mutex);
    impl = g_active;
    if (!impl) return;
    ++g_active_calls;
  }
  {
    std::unique_lock<std::mutex> lk(impl->mu);
    impl->manual_now += nanoseconds / 1000000;
    impl->process_events_locked(lk);
  }
  {
    std::lock_guard<std::mutex> guard(g_active_mutex);
    --g_active_calls;
  }
  g_active_cv.notify_all();
}

}  // namespace

UsbDeviceSim::UsbDeviceSim(const UsbSimConfig& config) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.config = config;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv_usbfs.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("usb sim: cannot create the usbfs root");
  m.root = buf.data();
  m.absent_root = m.root + "/absent";
  m.bus_dir = m.root + "/001";
  mkdir(m.bus_dir.c_str(), 0755);
  {
    // The root hub, as every bus has one.
    auto hub = board_descriptors(0x0002, 64);
    hub[8] = 0x6B;
    hub[9] = 0x1D;
    std::string path = m.bus_dir + "/001";
    FILE* f = fopen(path.c_str(), "wbe");
    if (f) {
      fwrite(hub.data(), 1, 18, f);
      fclose(f);
    }
  }
  {
    std::unique_lock<std::mutex> lk(m.mu);
    m.fx2.power_on(config.start_running);
    m.create_device_locked(config.start_running);
  }
  {
    std::lock_guard<std::mutex> guard(g_active_mutex);
    if (g_active) throw std::logic_error("usb sim: another simulator is active");
    g_active = impl_.get();
  }
  usbfs_set_roots(m.root.c_str(), m.absent_root.c_str());
  usbfs_set_backend(backend);
  if (!config.real_time) capusb_set_sleep_hook(sleep_advancing);
  m.worker = std::thread([&m] { m.worker_loop(); });
  if (config.real_time) m.timer = std::thread([&m] { m.timer_loop(); });
}

UsbDeviceSim::~UsbDeviceSim() {
  Impl& m = *impl_;
  {
    std::unique_lock<std::mutex> lk(m.mu);
    m.stopping = true;
    for (auto& [key, dev] : m.by_inode) dev->gone = true;
    for (auto& e : m.queue) m.complete_locked(*e, -ENOENT, 0);
    m.queue.clear();
    if (m.current) m.current->cancel = true;
    m.cv.notify_all();
  }
  {
    std::unique_lock<std::mutex> guard(g_active_mutex);
    g_active = nullptr;
    g_active_cv.wait(guard, [] { return g_active_calls == 0; });
  }
  usbfs_set_backend(nullptr);
  usbfs_set_roots(nullptr, nullptr);
  if (!m.config.real_time) capusb_set_sleep_hook(nullptr);
  if (m.worker.joinable()) m.worker.join();
  if (m.timer.joinable()) m.timer.join();
  std::error_code ec;
  std::filesystem::remove_all(m.root, ec);
}

const std::string& UsbDeviceSim::root() const { return impl_->root; }

void UsbDeviceSim::set_command_endpoints(CommandEndpoints* endpoints) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->commands = endpoints;
}

void UsbDeviceSim::set_stream_endpoint(StreamEndpoint* endpoint) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->stream = endpoint;
  impl_->cv.notify_all();
}

void UsbDeviceSim::advance_ms(int64_t ms) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (impl_->config.real_time) return;
  impl_->manual_now += ms;
  impl_->process_events_locked(lk);
}

int64_t UsbDeviceSim::now_ms() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->now_locked();
}

void UsbDeviceSim::fail_control_transfer(int nth) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->fail_control_nth = nth;
}

void UsbDeviceSim::set_reenumerate_delay_ms(int64_t ms) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->config.reenumerate_delay_ms = ms;
}

void UsbDeviceSim::hold_claim_by_other_user(bool held) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->present) impl_->present->other_user_claim = held;
}

void UsbDeviceSim::bind_kernel_driver(const char* name) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->present) impl_->present->kernel_driver = name ? name : "";
}

void UsbDeviceSim::power_cycle() {
  CommandEndpoints* endpoints;
  {
    std::unique_lock<std::mutex> lk(impl_->mu);
    Impl& m = *impl_;
    m.remove_present_locked(lk);
    m.booting = false;
    m.drop_at = m.appear_at = -1;
    m.fx2.power_on(false);
    m.create_device_locked(false);
    endpoints = m.commands;
  }
  if (endpoints) {
    std::lock_guard<std::mutex> guard(impl_->command_mu);
    endpoints->power_cycle();
  }
}

void UsbDeviceSim::unplug() {
  std::unique_lock<std::mutex> lk(impl_->mu);
  impl_->remove_present_locked(lk);
  impl_->booting = false;
  impl_->drop_at = impl_->appear_at = -1;
}

BoardState UsbDeviceSim::state() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->booting) return BoardState::booting;
  if (!impl_->present) return BoardState::absent;
  return impl_->present->running ? BoardState::running : BoardState::bare;
}

std::string UsbDeviceSim::device_path() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->present ? impl_->present->path : std::string();
}

int UsbDeviceSim::reset_count() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->resets;
}

int UsbDeviceSim::control_count() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->controls;
}

bool UsbDeviceSim::interface_claimed() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->present && impl_->present->claim_owner != 0;
}

unsigned UsbDeviceSim::firmware_packet_size() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->fx2.firmware_packet_size();
}

std::vector<uint8_t> UsbDeviceSim::ram(uint16_t address, uint16_t length) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->fx2.ram(address, length);
}

}  // namespace sim
