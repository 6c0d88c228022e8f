// The capture loop: opens the board, checks its record, configures the FPGA
// for the capture mode, programs the mode register, starts the stream and
// keeps 16 bulk transfers queued on endpoint 0x82, handing each completed
// one to the frame decoder.
#include "capture/capture_loop.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/app_state.h"
#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "capture/mode_word.h"
#include "capture/recording.h"
#include "capusb/fpga_config.h"
#include "capusb/resources.h"
#include "capusb/stop_hook.h"
#include "capusb/usbfs_seam.h"
#include "display/layout.h"
#include "display/overlays.h"
#include "display/render_loop.h"
#include "include/capusb.h"

namespace {

constexpr uint32_t kTransferCount = 16;
constexpr uint32_t kTransferBytes = 16384;
constexpr uint8_t kStreamEndpoint = 0x82;
constexpr int32_t kErrorBudget = 100;
constexpr uint32_t kBitFileBytes = 131072;
constexpr uint32_t kBitFileMode1 = 0x300001;
constexpr uint32_t kBitFileMode3 = 0x300003;

// Static, so the transfer loop allocates nothing. usbfs copies received data
// into a record's buffer only when that record is reaped, and the buffer is
// touched again only when the same record is reaped the next time, 15 reaps
// later; resubmitting before decoding is therefore safe.
usbdevfs_urb g_transfers[kTransferCount];
alignas(64) uint8_t g_transfer_area[kTransferCount * kTransferBytes];
alignas(64) uint8_t g_bit_file[kBitFileBytes];

// Step 10: queue all 16 records. 0 when a submission failed; the records
// already queued stay queued (the kernel drops them when the device file is
// closed).
int submit_transfers(int fd) {
  std::memset(g_transfers, 0, sizeof g_transfers);
  for (uint32_t i = 0; i < kTransferCount; ++i) {
    usbdevfs_urb& urb = g_transfers[i];
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = kStreamEndpoint;
    urb.buffer = g_transfer_area + i * kTransferBytes;
    urb.buffer_length = static_cast<int>(kTransferBytes);
    if (usbfs_ioctl(fd, USBDEVFS_SUBMITURB, &urb) < 0) {
      perror("ERR: USB_FS_SUBMITURB");
      return 0;
    }
  }
  return 1;
}

// Step 12: reap, resubmit, decode until the run flag is cleared, the device
// is gone or 100 usbfs requests have failed.
void stream_transfers(int fd) {
  int32_t budget = kErrorBudget;
  while (g_app.capture_running.load(std::memory_order_relaxed)) {
    if (CAPUSB_get_current_device() == 0) break;
    void* reaped = nullptr;
    if (usbfs_ioctl(fd, USBDEVFS_REAPURB, &reaped) < 0) {
      --budget;
      perror("ERR: USB_FS_REAPURB");
      if (budget < 1) {
        puts("!!! usb receiver error. !!!");
        break;
      }
      continue;
    }
    // A pending reap returns once main has released and closed the device.
    if (CAPUSB_get_current_device() == 0) break;
    usbdevfs_urb* urb = static_cast<usbdevfs_urb*>(reaped);
    // The completion status is not examined: a record that ended in an
    // error is requeued and its reported length (often 0) decoded. usbfs
    // writes the data and the length into the record only when it is
    // reaped, so both stay valid across the resubmission.
    int32_t length = urb->actual_length;
    if (length < 0) length = 0;
    if (length > static_cast<int32_t>(kTransferBytes)) length = kTransferBytes;
    const int resubmitted = usbfs_ioctl(fd, USBDEVFS_SUBMITURB, urb);
    // A recording keeps every reaped byte, in order: a copy into its
    // writer's buffer, nothing more on this thread.
    recording_take(static_cast<const uint8_t*>(urb->buffer), static_cast<uint32_t>(length));
    if (resubmitted < 0) {
      --budget;
      perror("USBDEVFS_SUBMITURB");
      if (budget < 1) break;
      continue;
    }
    decode_stream(static_cast<const uint8_t*>(urb->buffer), static_cast<uint32_t>(length), &frame_cond,
                  &audio_cond);
  }
}

// The program run is being stopped (main's orderly stop, the interrupt
// shutdown, the power-off sequence). Also the library's stop hook, so that a
// stop ends the wait for a booting board and the FPGA configuration.
int run_stopping() { return g_run_stopping.load() != 0; }

// Step 13.
int clean_up() {
  recording_stream_ended();
  CAPUSB_close();
  g_app.render_running = 0;
  g_app.audio_running = 0;
  g_app.input_running = 0;
  return 1;
}

}  // namespace

int capture_loop() {
  capusb_set_stop_hook(run_stopping);
  if (CAPUSB_open(usb_packet_size.load()) == 0) {
    // An open called off by the stop is no missing board.
    if (!run_stopping()) puts("device not found.");
    return 0;
  }
  const int fd = CAPUSB_get_current_device();
  if (fd == 0) {
    puts("device not found.");
    return 0;
  }
  // Stopped while the board came up: nothing more to set up.
  if (run_stopping()) return clean_up();
  if (!read_device_record()) return clean_up();

  int32_t mode = colour_mode.load();
  if (mode != 1 && mode != 3) mode = 1;
  decode_mode = mode;
  // The bounded form of the resource unpack: an image that outgrew the
  // 128 KiB area leaves the area zeroed (and the FPGA set-up then fails)
  // instead of running past it.
  std::memset(g_bit_file, 0, sizeof g_bit_file);
  const int32_t bit_file_length =
      get_resource_into(mode == 3 ? kBitFileMode3 : kBitFileMode1, g_bit_file, sizeof g_bit_file);
  set_shown_colour_mode(mode);

  // The configuration is bounded by the image the unpacker produced, not by
  // the area: a data field that claims more bytes than the image holds is
  // refused instead of sending the zeros behind the image.
  uint32_t fpga_result[2] = {0, 0};
  if (!spa3a_init(g_bit_file, static_cast<uint32_t>(bit_file_length), fpga_result)) {
    if (!run_stopping()) puts("ERR: spartan3a initial error.");
    return clean_up();
  }
  if (run_stopping()) return clean_up();

  {
    std::unique_lock<std::mutex> hold(g_mode_lock);
    int32_t limit = 0;
    const uint8_t code = rate_code_for(get_screen_layout(), g_app.high_frame_rate.load(), mode, &limit);
    g_app.limit_30fps = limit;
    fpga_rate_code = code;
    write_mode_word();
    CAPUSB_fifo_start();
    if (!submit_transfers(fd)) return 0;

    set_device_waiting(0);
    request_decoder_reset(code);
    set_stream_enabled(1);
    g_app.frame_counter = 0;
    g_mode_writes_allowed = true;
  }
  raise_run_flag(g_app.capture_running);

  stream_transfers(fd);

  {
    std::lock_guard<std::mutex> hold(g_mode_lock);
    g_mode_writes_allowed = false;
  }
  // Main closes the device when a reap held the loop past its wait; the
  // stream then has been stopped already and there is no device to send to.
  if (CAPUSB_get_current_device() != 0) CAPUSB_fifo_stop();
  return clean_up();
}
