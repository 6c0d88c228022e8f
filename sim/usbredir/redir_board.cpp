// The simulated board on the usbredir protocol: descriptors and identities,
// the FX2's load request and CPUCS, re-enumeration, the running firmware's
// endpoints, cancellation of held transfers, port resets, fault knobs.
#include "sim/usbredir/redir_board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/firmware_model.h"
#include "sim/fx2_chip.h"
#include "sim/stream_source.h"

namespace sim {
namespace {

// The freshly started firmware drops off the bus this long after the
// release of its CPU; the host's last requests on the bare device (the
// release of its interface) come in well before that.
constexpr int64_t kDropOffMs = 20;
// A board that lost power shows its bare FX2 again after this long.
constexpr int64_t kPowerOnMs = 300;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Endpoint address -> usbredir endpoint index.
int ep_index(uint8_t ep) { return ((ep & 0x80) >> 3) | (ep & 0x0F); }

uint8_t redir_status(int result) {
  if (result >= 0) return usb_redir_success;
  switch (-result) {
    case ENOENT:
    case ECONNRESET: return usb_redir_cancelled;
    case EPIPE: return usb_redir_stall;
    case ETIMEDOUT: return usb_redir_timeout;
    case EOVERFLOW: return usb_redir_babble;
    default: return usb_redir_ioerror;
  }
}

}  // namespace

struct RedirBoard::Impl {
  RedirBoardOptions opt;
  FirmwareModel firmware;
  StreamSource stream;
  usbredirparser* parser = nullptr;
  int fd = -1;
  int wake_fd = -1;
  bool peer_closed = false;
  bool io_error = false;

  // Event loop's own state.
  bool hello_seen = false;
  bool connected = false;
  bool running = false;  // identity of the connected (or next) device
  uint8_t configuration = 0;
  Fx2Chip fx2;
  int64_t drop_at = -1;              // firmware or knob: leave the bus
  int64_t appear_at = -1;            // running identity connects
  int64_t power_on_at = -1;          // bare identity connects
  bool power_cycle_pending = false;  // test request 0xF4, after its answer
  int fail_control_nth = 0;
  struct Held {
    uint64_t id;
    uint32_t length;
  };
  std::deque<Held> held_81;

  // Endpoint 0x82 worker.
  struct StreamRequest {
    uint64_t id;
    uint32_t length;
    uint64_t generation;
  };
  std::mutex stream_mutex;
  std::condition_variable stream_cv;
  std::deque<StreamRequest> stream_queue;
  bool active = false;
  uint64_t active_id = 0;
  std::atomic<bool> active_cancel{false};
  uint64_t generation = 0;  // bumped when pending transfers die (unplug, reset)
  bool quit = false;
  std::thread worker;
  std::atomic<int64_t> disconnect_countdown{0};

  // Work handed to the event loop by the worker.
  std::mutex post_mutex;
  std::vector<std::function<void()>> posted;

  mutable std::mutex counter_mutex;
  RedirBoardCounters counts;

  explicit Impl(const RedirBoardOptions& o)
      : opt(o), stream([this] { return firmware.fpga_view(); }, stream_options(o)) {
    running = o.start_running;
    fx2.power_on(o.start_running);
  }

  static StreamSourceOptions stream_options(const RedirBoardOptions& o) {
    StreamSourceOptions s;
    s.frames_per_second = o.frames_per_second;
    return s;
  }

  void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // One write per line: the event loop and the stream worker both log.
    char line[512];
    int n = std::snprintf(line, sizeof line, "[simboard %lld] ", static_cast<long long>(now_ms() % 1000000));
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
    va_end(args);
    std::printf("%s\n", line);
    std::fflush(stdout);
  }

  template <typename F>
  void count(F change) {
    std::lock_guard<std::mutex> hold(counter_mutex);
    change(counts);
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(post_mutex);
      posted.push_back(std::move(task));
    }
    wake();
  }

  void wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd, &one, sizeof one);
    (void)ignored;
  }

  // ---- identities ----------------------------------------------------------

  void plug(bool running_identity) {
    running = running_identity;
    configuration = 0;
    usb_redir_interface_info_header interfaces{};
    interfaces.interface_count = 1;
    interfaces.interface_class[0] = 0xFF;
    interfaces.interface_subclass[0] = 0xFF;
    interfaces.interface_protocol[0] = 0xFF;
    usbredirparser_send_interface_info(parser, &interfaces);
    usb_redir_ep_info_header eps{};
    std::memset(eps.type, usb_redir_type_invalid, sizeof eps.type);
    eps.type[0] = usb_redir_type_control;
    eps.type[16] = usb_redir_type_control;
    eps.max_packet_size[0] = 64;
    eps.max_packet_size[16] = 64;
    if (running) {
      for (uint8_t ep : {uint8_t{0x01}, uint8_t{0x81}, uint8_t{0x82}}) {
        int i = ep_index(ep);
        eps.type[i] = usb_redir_type_bulk;
        eps.max_packet_size[i] = static_cast<uint16_t>(ep == 0x82 ? stream_packet_size() : 512);
      }
    }
    usbredirparser_send_ep_info(parser, &eps);
    usb_redir_device_connect_header connect{};
    connect.speed = usb_redir_speed_high;
    connect.device_class = 0xFF;
    connect.device_subclass = 0xFF;
    connect.device_protocol = 0xFF;
    connect.vendor_id = kBoardVendor;
    connect.product_id = running ? kRunningProduct : kBareProduct;
    connect.device_version_bcd = 0xA001;
    usbredirparser_send_device_connect(parser, &connect);
    connected = true;
    count([&](RedirBoardCounters& c) {
      ++c.connects;
      c.product = connect.product_id;
    });
    log("connect %04x:%04x", kBoardVendor, connect.product_id);
  }

  // Every transfer still pending dies with the device (or the reset): the
  // guest's host controller forgets them, so they get no answer.
  void forget_transfers() {
    held_81.clear();
    std::lock_guard<std::mutex> hold(stream_mutex);
    ++generation;
    stream_queue.clear();
    if (active) active_cancel = true;
  }

  void unplug(const char* why) {
    if (!connected) return;
    forget_transfers();
    usbredirparser_send_device_disconnect(parser);
    connected = false;
    count([](RedirBoardCounters& c) {
      ++c.disconnects;
      c.product = 0;
    });
    log("disconnect (%s)", why);
  }

  // The CPU left reset with an image in RAM: the firmware starts afresh,
  // drops off the bus and comes back under its own identity.
  unsigned stream_packet_size() const {
    return fx2.firmware_packet_size() ? fx2.firmware_packet_size() : 512;
  }

  void start_firmware() {
    firmware.power_cycle();
    int64_t now = now_ms();
    drop_at = now + kDropOffMs;
    appear_at = now + std::max<int64_t>(kDropOffMs + 1, opt.reenumerate_ms);
    count([](RedirBoardCounters& c) { ++c.cpu_releases; });
    log("CPU released, firmware starts (packet size %u)", fx2.firmware_packet_size());
  }

  void power_cycle_board(int64_t off_ms) {
    unplug("power off");
    fx2.power_on(false);
    firmware.power_cycle();
    drop_at = -1;
    appear_at = -1;
    running = false;
    power_on_at = off_ms > 0 ? now_ms() + off_ms : -1;
  }

  void run_timers() {
    int64_t now = now_ms();
    if (drop_at >= 0 && now >= drop_at) {
      drop_at = -1;
      unplug(appear_at >= 0 ? "re-enumeration" : "unplugged");
    }
    if (drop_at < 0 && appear_at >= 0 && now >= appear_at) {
      appear_at = -1;
      plug(true);
    }
    if (power_on_at >= 0 && now >= power_on_at) {
      power_on_at = -1;
      plug(false);
    }
  }

  int64_t next_timer() const {
    int64_t next = -1;
    for (int64_t t : {drop_at, appear_at, power_on_at}) {
      if (t >= 0 && (next < 0 || t < next)) next = t;
    }
    return next;
  }

  // ---- endpoint 0 ----------------------------------------------------------

  // Test requests from the guest (vendor, endpoint 0), the knobs of the
  // seam simulator's parts:
  //   0xF1 value 1/0: stream stall on/off
  //   0xF2 value n: the device goes away after n further stream transfers
  //   0xF3 index ms: unplugged now, back as a powered-up bare board after
  //        ms (never when 0)
  //   0xF4: power cycle (bare FX2 again, RAM and firmware state lost)
  //   0xF5 value n: n zero-length stream transfers
  //   0xF6 value n, index errno: n failing stream transfers
  //   0xF7 value n: the nth control transfer after this one stalls
  //   0xF8 (IN): the counters (RedirBoardCounters)
  //   0xF9 value piece: that EEPROM piece is never answered (0xFFFF: none)
  //   0xFA value/index: IDCODE low/high half
  //   0xFB value: record version byte
  //   0xFC value n: the bulk write n writes from now fails (0xFFFF: none)
  // Returns a usbredir status; IN requests fill `out`.
  uint8_t test_request(const usb_redir_control_packet_header& h, std::vector<uint8_t>* out) {
    uint16_t v = h.value;
    uint16_t x = h.index;
    switch (h.request) {
      case 0xF1:
        stream.stall(v != 0);
        log("knob: stream stall %s", v ? "on" : "off");
        return usb_redir_success;
      case 0xF2:
        disconnect_countdown = v;
        log("knob: disconnect after %u stream transfers", v);
        return usb_redir_success;
      case 0xF3:
        // Unplugged after this request's answer; back (as a powered-up bare
        // board) after `index` ms, never when 0.
        drop_at = now_ms() + kDropOffMs;
        appear_at = -1;
        power_on_at = x ? now_ms() + kDropOffMs + x : -1;
        log("knob: unplug, back after %u ms", x);
        return usb_redir_success;
      case 0xF4:
        power_cycle_pending = true;
        log("knob: power cycle");
        return usb_redir_success;
      case 0xF5: stream.zero_length_transfers(v); return usb_redir_success;
      case 0xF6: stream.failing_transfers(v, x); return usb_redir_success;
      case 0xF7:
        fail_control_nth = v + 1;  // counted from the next request on
        return usb_redir_success;
      case 0xF8: {
        RedirBoardCounters c;
        {
          std::lock_guard<std::mutex> hold(counter_mutex);
          c = counts;
        }
        out->resize(sizeof c);
        std::memcpy(out->data(), &c, sizeof c);
        return usb_redir_success;
      }
      case 0xF9: firmware.set_eeprom_timeout_piece(v == 0xFFFF ? -1 : v); return usb_redir_success;
      case 0xFA: firmware.set_idcode(static_cast<uint32_t>(x) << 16 | v); return usb_redir_success;
      case 0xFB: firmware.set_record_version(static_cast<uint8_t>(v)); return usb_redir_success;
      case 0xFC: firmware.fail_bulk_write_after(v == 0xFFFF ? -1 : v); return usb_redir_success;
      default: return usb_redir_stall;
    }
  }

  uint8_t control(const usb_redir_control_packet_header& h, const uint8_t* data, int length,
                  std::vector<uint8_t>* out, bool* firmware_started) {
    bool in = h.requesttype & 0x80;
    uint8_t type = h.requesttype & 0x60;
    if (type == 0x40 && h.request >= 0xF1 && h.request <= 0xFC) return test_request(h, out);
    if (fail_control_nth > 0 && --fail_control_nth == 0) return usb_redir_stall;
    if (type == 0x40 && h.request == 0xA0) {
      // The chip answers its load request itself, with or without firmware.
      if (!in && length != h.length) return usb_redir_inval;
      if (in) {
        out->resize(h.length);
      } else {
        out->assign(data, data + length);
      }
      bool may_start = appear_at < 0 && drop_at < 0;
      int r = fx2.load_request(in, h.value, out->data(), h.length, may_start, firmware_started);
      if (r < 0) return redir_status(r);
      if (!in) {
        uint32_t cpucs = static_cast<uint32_t>(kCpucs) - h.value;
        bool holds = h.value <= kCpucs && cpucs < h.length && ((*out)[cpucs] & 0x01);
        count([&](RedirBoardCounters& c) {
          ++c.ram_loads;
          if (holds) ++c.cpu_holds;
        });
        out->clear();
      }
      return usb_redir_success;
    }
    if (type != 0) return usb_redir_stall;
    switch (h.request) {
      case 0x00:  // GET_STATUS
        if (!in) return usb_redir_stall;
        out->assign(2, 0);
        return usb_redir_success;
      case 0x01:  // CLEAR_FEATURE (endpoint halt, remote wake-up)
      case 0x03:  // SET_FEATURE
        return in ? usb_redir_stall : usb_redir_success;
      case 0x06: {  // GET_DESCRIPTOR
        if (!in) return usb_redir_stall;
        uint8_t kind = h.value >> 8;
        std::vector<uint8_t> all =
            board_descriptors(running ? kRunningProduct : kBareProduct, stream_packet_size());
        if (kind == 1) {
          out->assign(all.begin(), all.begin() + 18);
        } else if (kind == 2 && (h.value & 0xFF) == 0) {
          out->assign(all.begin() + 18, all.end());
        } else {
          return usb_redir_stall;  // no strings, no qualifier, no BOS
        }
        return usb_redir_success;
      }
      default: return usb_redir_stall;
    }
  }

  void on_control(uint64_t id, usb_redir_control_packet_header* h, uint8_t* data, int length) {
    std::vector<uint8_t> out;
    bool firmware_started = false;
    usb_redir_control_packet_header reply = *h;
    reply.status = connected ? control(*h, data, length, &out, &firmware_started)
                             : static_cast<uint8_t>(usb_redir_ioerror);
    if (data) usbredirparser_free_packet_data(parser, data);
    bool in = h->requesttype & 0x80;
    if (in) {
      if (out.size() > h->length) out.resize(h->length);
      reply.length = reply.status == usb_redir_success ? static_cast<uint16_t>(out.size()) : 0;
      usbredirparser_send_control_packet(parser, id, &reply, out.empty() ? nullptr : out.data(),
                                         static_cast<int>(reply.length));
    } else {
      reply.length = reply.status == usb_redir_success ? h->length : 0;
      usbredirparser_send_control_packet(parser, id, &reply, nullptr, 0);
    }
    if (opt.verbose) {
      log("control %02x %02x %04x %04x len %u -> status %u", h->requesttype, h->request, h->value, h->index,
          h->length, reply.status);
    }
    if (firmware_started) start_firmware();
    if (power_cycle_pending) {
      power_cycle_pending = false;
      power_cycle_board(kPowerOnMs);
    }
  }

  // ---- bulk endpoints ------------------------------------------------------

  void send_bulk(uint64_t id, uint8_t ep, uint8_t status, const uint8_t* data, uint32_t length) {
    usb_redir_bulk_packet_header h{};
    h.endpoint = ep;
    h.status = status;
    h.length = static_cast<uint16_t>(length & 0xFFFF);
    h.length_high = static_cast<uint16_t>(length >> 16);
    usbredirparser_send_bulk_packet(parser, id, &h, const_cast<uint8_t*>(data),
                                    data ? static_cast<int>(length) : 0);
  }

  // Answers the oldest held reads of 0x81 for which the firmware has a reply.
  void serve_held_81() {
    std::vector<uint8_t> buffer;
    while (!held_81.empty()) {
      Held h = held_81.front();
      buffer.resize(h.length);
      int r = firmware.bulk_in(buffer.data(), h.length, 0);
      if (r == -ETIMEDOUT) return;
      held_81.pop_front();
      send_bulk(h.id, 0x81, redir_status(r), r > 0 ? buffer.data() : nullptr,
                r > 0 ? static_cast<uint32_t>(r) : 0);
    }
  }

  void on_bulk(uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data, int data_length) {
    uint32_t length = h->length | (static_cast<uint32_t>(h->length_high) << 16);
    uint8_t ep = h->endpoint;
    if (!connected || !running) {
      if (data) usbredirparser_free_packet_data(parser, data);
      send_bulk(id, ep, usb_redir_ioerror, nullptr, 0);
      return;
    }
    if (ep == 0x01) {
      int r = firmware.bulk_out(data, static_cast<uint32_t>(data_length));
      if (data) usbredirparser_free_packet_data(parser, data);
      count([](RedirBoardCounters& c) { ++c.command_writes; });
      usb_redir_bulk_packet_header reply = *h;
      reply.status = redir_status(r);
      uint32_t done = r > 0 ? static_cast<uint32_t>(r) : 0;
      reply.length = static_cast<uint16_t>(done & 0xFFFF);
      reply.length_high = static_cast<uint16_t>(done >> 16);
      usbredirparser_send_bulk_packet(parser, id, &reply, nullptr, 0);
      serve_held_81();
      return;
    }
    if (data) usbredirparser_free_packet_data(parser, data);
    if (ep == 0x81) {
      // A read finds the reply of the last write or waits (the FX2 NAKs)
      // until a write produces one or the guest cancels it.
      held_81.push_back({id, length});
      size_t before = held_81.size();
      serve_held_81();
      if (held_81.size() == before) count([](RedirBoardCounters& c) { ++c.held_in; });
      return;
    }
    if (ep == 0x82) {
      std::lock_guard<std::mutex> hold(stream_mutex);
      stream_queue.push_back({id, length, generation});
      stream_cv.notify_one();
      return;
    }
    send_bulk(id, ep, usb_redir_stall, nullptr, 0);
  }

  void on_cancel(uint64_t id) {
    for (auto it = held_81.begin(); it != held_81.end(); ++it) {
      if (it->id == id) {
        held_81.erase(it);
        send_bulk(id, 0x81, usb_redir_cancelled, nullptr, 0);
        count([](RedirBoardCounters& c) { ++c.cancelled; });
        return;
      }
    }
    std::lock_guard<std::mutex> hold(stream_mutex);
    if (active && active_id == id) {
      active_cancel = true;  // the worker answers when the transfer ends
      return;
    }
    for (auto it = stream_queue.begin(); it != stream_queue.end(); ++it) {
      if (it->id == id) {
        stream_queue.erase(it);
        send_bulk(id, 0x82, usb_redir_cancelled, nullptr, 0);
        count([](RedirBoardCounters& c) { ++c.cancelled; });
        return;
      }
    }
  }

  void stream_worker() {
    std::vector<uint8_t> buffer;
    std::unique_lock<std::mutex> lock(stream_mutex);
    for (;;) {
      stream_cv.wait(lock, [&] { return quit || !stream_queue.empty(); });
      if (quit) return;
      StreamRequest request = stream_queue.front();
      stream_queue.pop_front();
      active = true;
      active_id = request.id;
      active_cancel = false;
      lock.unlock();
      buffer.resize(request.length);
      int r = stream.next_transfer(buffer.data(), request.length, active_cancel);
      lock.lock();
      active = false;
      if (request.generation != generation) continue;  // the device went away
      uint8_t status = redir_status(r);
      send_bulk(request.id, 0x82, status, r > 0 ? buffer.data() : nullptr,
                r > 0 ? static_cast<uint32_t>(r) : 0);
      count([&](RedirBoardCounters& c) {
        if (status == usb_redir_success) {
          ++c.stream_transfers;
        } else if (status == usb_redir_cancelled) {
          ++c.cancelled;
        } else {
          ++c.stream_errors;
        }
      });
      if (status == usb_redir_success) {
        int64_t left = disconnect_countdown.load();
        if (left > 0 && disconnect_countdown.fetch_sub(1) == 1) {
          post([this] {
            drop_at = now_ms();
            appear_at = -1;
          });
        }
      }
      wake();
    }
  }
};

// ---- parser callbacks (event loop thread) -----------------------------------

namespace {

RedirBoard::Impl* self(void* priv) { return static_cast<RedirBoard::Impl*>(priv); }

void cb_log(void* priv, int level, const char* msg) {
  if (level <= usbredirparser_warning || self(priv)->opt.verbose) self(priv)->log("usbredir: %s", msg);
}

int cb_read(void* priv, uint8_t* data, int count) {
  auto* s = self(priv);
  ssize_t n = read(s->fd, data, static_cast<size_t>(count));
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    s->peer_closed = true;
    return -1;
  }
  if (errno == EAGAIN || errno == EINTR) return 0;
  s->io_error = true;
  return -1;
}

// Writes everything, waiting for the socket when it is full: the guest
// reads as fast as its host controller runs.
int cb_write(void* priv, uint8_t* data, int count) {
  auto* s = self(priv);
  int done = 0;
  while (done < count) {
    ssize_t n = write(s->fd, data + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<int>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{s->fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) <= 0) {
        s->io_error = true;
        return -1;
      }
    } else {
      s->io_error = true;
      return -1;
    }
  }
  return done;
}

void* cb_alloc_lock() { return new std::recursive_mutex; }
void cb_lock(void* lock) { static_cast<std::recursive_mutex*>(lock)->lock(); }
void cb_unlock(void* lock) { static_cast<std::recursive_mutex*>(lock)->unlock(); }
void cb_free_lock(void* lock) { delete static_cast<std::recursive_mutex*>(lock); }

void cb_hello(void* priv, usb_redir_hello_header* hello) {
  auto* s = self(priv);
  s->hello_seen = true;
  s->log("guest hello: %.64s", hello->version);
  s->plug(s->running);
}

void cb_reset(void* priv) {
  auto* s = self(priv);
  // A port reset: the FX2 keeps its RAM and its running firmware; the
  // device is unconfigured until the guest configures it again.
  s->forget_transfers();
  s->configuration = 0;
  s->count([](RedirBoardCounters& c) { ++c.port_resets; });
  s->log("port reset");
}

void cb_set_configuration(void* priv, uint64_t id, usb_redir_set_configuration_header* h) {
  auto* s = self(priv);
  usb_redir_configuration_status_header st{};
  if (h->configuration <= 1) {
    s->configuration = h->configuration;
    st.status = usb_redir_success;
  } else {
    st.status = usb_redir_stall;
  }
  st.configuration = s->configuration;
  s->count([](RedirBoardCounters& c) { ++c.set_configurations; });
  usbredirparser_send_configuration_status(s->parser, id, &st);
}

void cb_get_configuration(void* priv, uint64_t id) {
  auto* s = self(priv);
  usb_redir_configuration_status_header st{};
  st.status = usb_redir_success;
  st.configuration = s->configuration;
  usbredirparser_send_configuration_status(s->parser, id, &st);
}

void cb_set_alt_setting(void* priv, uint64_t id, usb_redir_set_alt_setting_header* h) {
  auto* s = self(priv);
  usb_redir_alt_setting_status_header st{};
  st.status = h->interface == 0 && h->alt == 0 ? usb_redir_success : usb_redir_stall;
  st.interface = h->interface;
  st.alt = 0;
  usbredirparser_send_alt_setting_status(s->parser, id, &st);
}

void cb_get_alt_setting(void* priv, uint64_t id, usb_redir_get_alt_setting_header* h) {
  auto* s = self(priv);
  usb_redir_alt_setting_status_header st{};
  st.status = h->interface == 0 ? usb_redir_success : usb_redir_stall;
  st.interface = h->interface;
  st.alt = 0;
  usbredirparser_send_alt_setting_status(s->parser, id, &st);
}

void cb_cancel(void* priv, uint64_t id) { self(priv)->on_cancel(id); }

void cb_control(void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data, int length) {
  self(priv)->on_control(id, h, data, length);
}

void cb_bulk(void* priv, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data, int length) {
  self(priv)->on_bulk(id, h, data, length);
}

// Transfer types the board has no endpoint for: each is answered with a
// stall and no data.
template <typename Header>
void stall_reply(void* priv, uint64_t id, const Header* h, uint8_t* data,
                 void (*send)(usbredirparser*, uint64_t, Header*, uint8_t*, int)) {
  auto* s = self(priv);
  if (data) usbredirparser_free_packet_data(s->parser, data);
  Header reply = *h;
  reply.status = usb_redir_stall;
  reply.length = 0;
  send(s->parser, id, &reply, nullptr, 0);
}

void cb_iso(void* priv, uint64_t id, usb_redir_iso_packet_header* h, uint8_t* data, int) {
  stall_reply(priv, id, h, data, usbredirparser_send_iso_packet);
}

void cb_interrupt(void* priv, uint64_t id, usb_redir_interrupt_packet_header* h, uint8_t* data, int) {
  stall_reply(priv, id, h, data, usbredirparser_send_interrupt_packet);
}

}  // namespace

RedirBoard::RedirBoard(const RedirBoardOptions& options) : impl_(std::make_unique<Impl>(options)) {}

RedirBoard::~RedirBoard() = default;

RedirBoardCounters RedirBoard::counters() const {
  std::lock_guard<std::mutex> hold(impl_->counter_mutex);
  return impl_->counts;
}

uint64_t RedirBoard::stream_frames() const { return impl_->stream.stats().frames; }

int RedirBoard::serve(int fd, int64_t deadline_ms) {
  Impl& s = *impl_;
  s.fd = fd;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) return 1;

  usbredirparser* p = usbredirparser_create();
  s.parser = p;
  p->priv = &s;
  p->log_func = cb_log;
  p->read_func = cb_read;
  p->write_func = cb_write;
  p->alloc_lock_func = cb_alloc_lock;
  p->lock_func = cb_lock;
  p->unlock_func = cb_unlock;
  p->free_lock_func = cb_free_lock;
  p->hello_func = cb_hello;
  p->reset_func = cb_reset;
  p->set_configuration_func = cb_set_configuration;
  p->get_configuration_func = cb_get_configuration;
  p->set_alt_setting_func = cb_set_alt_setting;
  p->get_alt_setting_func = cb_get_alt_setting;
  p->cancel_data_packet_func = cb_cancel;
  p->control_packet_func = cb_control;
  p->bulk_packet_func = cb_bulk;
  p->iso_packet_func = cb_iso;
  p->interrupt_packet_func = cb_interrupt;
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
  usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
  usbredirparser_init(p, "quillon simulated board", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);

  s.worker = std::thread([&s] { s.stream_worker(); });
  int result = 0;
  for (;;) {
    s.run_timers();
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> hold(s.post_mutex);
      tasks.swap(s.posted);
    }
    for (auto& task : tasks) task();
    if (!tasks.empty()) s.run_timers();
    if (usbredirparser_has_data_to_write(p) && usbredirparser_do_write(p) != 0) s.io_error = true;
    if (s.peer_closed || s.io_error) break;
    int64_t now = now_ms();
    if (now >= deadline_ms) {
      s.log("time-out");
      result = 1;
      break;
    }
    int64_t wait = deadline_ms - now;
    int64_t timer = s.next_timer();
    if (timer >= 0) wait = std::min(wait, std::max<int64_t>(0, timer - now));
    pollfd fds[2] = {{fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(wait, 1000)));
    if (n < 0 && errno != EINTR) {
      s.io_error = true;
      break;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      uint64_t value;
      ssize_t ignored = read(s.wake_fd, &value, sizeof value);
      (void)ignored;
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      int r = usbredirparser_do_read(p);
      if (r == usbredirparser_read_parse_error) s.log("usbredir parse error");
    }
  }
  if (s.io_error && !s.peer_closed) result = 1;
  {
    std::lock_guard<std::mutex> hold(s.stream_mutex);
    s.quit = true;
    s.active_cancel = true;
    s.stream_cv.notify_all();
  }
  s.stream.stall(false);
  s.worker.join();
  usbredirparser_destroy(p);
  s.parser = nullptr;
  close(s.wake_fd);
  s.wake_fd = -1;
  s.log("guest gone (%s)", s.peer_closed ? "closed" : result ? "time-out or error" : "ended");
  return result;
}

}  // namespace sim
