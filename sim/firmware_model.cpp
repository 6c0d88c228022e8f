// The simulated board firmware: command interpreter on 0x01/0x81, the FPGA's
// JTAG TAP and a Spartan-3A behind it. See firmware_model.h.
#include "sim/firmware_model.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Spartan-3A instructions (6-bit instruction register).
constexpr uint8_t kIrUser1 = 0x02;
constexpr uint8_t kIrCfgIn = 0x05;
constexpr uint8_t kIrIdcode = 0x09;
constexpr uint8_t kIrJprogram = 0x0B;
constexpr uint8_t kIrJstart = 0x0C;
constexpr uint8_t kIrIscDisable = 0x16;

constexpr uint32_t kSyncWord = 0xAA995566;
constexpr uint64_t kUser1Mask = (uint64_t{1} << 48) - 1;
// The start-up sequence after JSTART needs this many TCK cycles in
// Run-Test/Idle before DONE goes high.
constexpr uint32_t kStartupClocks = 12;
// Our development designs carry this tag and a mode byte right after the
// sync word, so the simulator can tell which capture mode it was given.
constexpr char kDesignTag[8] = {'Q', 'V', 'D', 'E', 'S', 'I', 'G', 'N'};

// What the status record's first eight bytes hold on a fresh firmware: an
// identification of the firmware build, handed back to the host unchanged.
constexpr uint8_t kFirmwareId[8] = {0x51, 0x56, 0x46, 0x57, 0x01, 0x07, 0x00, 0x00};

}  // namespace

FirmwareModel::FirmwareModel() {
  // A plausible board record: a serial-like head, the version, and the
  // mode parameters of capture modes 1 and 3 (record bytes 68-71, 76-79).
  const uint8_t head[8] = {'Q', 'V', 'B', 'D', 0x00, 0x01, 0x23, 0x45};
  std::memcpy(eeprom_, head, sizeof head);
  eeprom_[8] = kRecordVersion;
  for (int j = 0; j < 24; ++j) eeprom_[64 + j] = static_cast<uint8_t>(0x11 * (j % 5) + j);
  std::lock_guard<std::mutex> lock(mutex_);
  reset_firmware_locked();
  reset_fpga_locked();
}

void FirmwareModel::reset_firmware_locked() {
  reply_.clear();
  std::memcpy(status_, kFirmwareId, 8);
  const uint32_t stamp = kFreshStamp;
  for (int i = 0; i < 4; ++i) status_[8 + i] = static_cast<uint8_t>(stamp >> (8 * i));
  std::memset(status_ + 12, 0, 4);
  fifo_armed_ = false;
  view_.fifo_running = false;
  observed_.operation_open = false;
}

void FirmwareModel::reset_fpga_locked() {
  tap_ = Tap::kTestLogicReset;
  ir_ = kIrIdcode;
  ir_shift_ = 0;
  dr_shift_ = 0;
  user1_ = 0;
  sync_window_ = 0;
  synced_ = false;
  bits_after_sync_ = 0;
  config_bits_ = 0;
  std::memset(tag_, 0, sizeof tag_);
  isc_disabled_ = false;
  start_pending_ = false;
  start_clocks_ = 0;
  view_.configured = false;
  view_.design_mode = 0;
  view_.mode_word = 0;
  observed_.config_bytes = 0;
  observed_.sync_seen = false;
}

int FirmwareModel::bulk_out(const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fail_write_countdown_ == 0) {
    fail_write_countdown_ = -1;
    return -EPIPE;
  }
  if (fail_write_countdown_ > 0) --fail_write_countdown_;
  ++observed_.bulk_writes;
  // The firmware takes one packet of endpoint 0x01 per write; the host never
  // builds more than 64 bytes between two flushes.
  if (length > 64) ++observed_.protocol_errors;
  execute_locked(data, length);
  return static_cast<int>(length);
}

int FirmwareModel::bulk_in(uint8_t* data, uint32_t length, unsigned /*timeout_ms*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No reply pending: the real host would wait out its time-out; nothing
  // will arrive meanwhile, so answer at once.
  if (reply_.empty()) return -ETIMEDOUT;
  const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(reply_.size()));
  std::memcpy(data, reply_.data(), n);
  reply_.erase(reply_.begin(), reply_.begin() + n);
  return static_cast<int>(n);
}

void FirmwareModel::power_cycle() {
  std::lock_guard<std::mutex> lock(mutex_);
  reset_firmware_locked();
  reset_fpga_locked();
}

FpgaView FirmwareModel::fpga_view() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_;
}

void FirmwareModel::set_idcode(uint32_t idcode) {
  std::lock_guard<std::mutex> lock(mutex_);
  idcode_ = idcode;
}

void FirmwareModel::set_eeprom_timeout_piece(int piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  eeprom_timeout_piece_ = piece;
}

void FirmwareModel::set_record_version(uint8_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  eeprom_[8] = version;
}

void FirmwareModel::fail_bulk_write_after(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_write_countdown_ = count;
}

void FirmwareModel::set_device_record(const uint8_t record[128]) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(eeprom_, record, 128);
}

void FirmwareModel::device_record(uint8_t out[128]) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(out, eeprom_, 128);
}

FirmwareModel::Observed FirmwareModel::observed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Observed o = observed_;
  o.instruction = ir_;
  std::memcpy(o.status_record, status_, 16);
  o.user1 = user1_;
  return o;
}

// Runs the commands of one bulk write in order. A command that is unknown
// or cut short ends the write: the firmware cannot find the next command.
void FirmwareModel::execute_locked(const uint8_t* data, uint32_t length) {
  uint32_t i = 0;
  auto fail = [&] { ++observed_.protocol_errors; };
  while (i < length) {
    const uint8_t cmd = data[i];
    const uint32_t left = length - i;
    switch (cmd) {
      case 0x60:
      case 0x61: {
        if (left < 2) return fail();
        const uint32_t n = data[i + 1];
        if (n < 1 || n > 31 || left < 2 + 2 * n) return fail();
        for (uint32_t j = 0; j < n; ++j) {
          const uint8_t tms = data[i + 2 + 2 * j];
          const uint8_t tdi = data[i + 3 + 2 * j];
          uint8_t tdo = 0;
          for (int b = 0; b < 8; ++b) {
            tdo |= static_cast<uint8_t>(clock_locked((tms >> b) & 1, (tdi >> b) & 1) << b);
          }
          if (cmd == 0x61) reply_.push_back(tdo);
        }
        i += 2 + 2 * n;
        break;
      }
      case 0x64:
        observed_.operation_open = true;
        i += 1;
        break;
      case 0x65:
        observed_.operation_open = false;
        i += 1;
        break;
      case 0x66:
        if (left < 2 || data[i + 1] != 0x64) return fail();
        i += 2;
        break;
      case 0x70:
        reply_.insert(reply_.end(), status_, status_ + 16);
        i += 1;
        break;
      case 0x71:
        if (left < 17) return fail();
        std::memcpy(status_, data + i + 1, 16);
        i += 17;
        break;
      case 0x38: {
        if (left < 4 || data[i + 2] != 0x10 || data[i + 3] != 0x30) return fail();
        const uint8_t offset = data[i + 1];
        if (offset / 16 != eeprom_timeout_piece_) {
          for (int k = 0; k < 16; ++k) reply_.push_back(eeprom_[(offset + k) & 127]);
        }
        i += 4;
        break;
      }
      case 0x5B:
        if (left < 3 || data[i + 1] != 0x59 || data[i + 2] != 0x03) return fail();
        fifo_armed_ = true;
        i += 3;
        break;
      case 0x40:
        view_.fifo_running = true;
        i += 1;
        break;
      case 0x41:
        view_.fifo_running = false;
        fifo_armed_ = false;
        i += 1;
        break;
      default: return fail();
    }
  }
}

int FirmwareModel::dr_length_locked() const {
  switch (ir_) {
    case kIrIdcode: return 32;
    case kIrUser1: return 48;
    default: return 1;  // BYPASS and every instruction without a register
  }
}

void FirmwareModel::capture_dr_locked() {
  switch (ir_) {
    case kIrIdcode: dr_shift_ = idcode_; break;
    case kIrUser1: dr_shift_ = user1_; break;
    default: dr_shift_ = 0; break;
  }
}

void FirmwareModel::shift_dr_locked(bool tdi, bool* tdo) {
  if (ir_ == kIrCfgIn) {
    *tdo = false;
    config_bit_locked(tdi);
    return;
  }
  const int len = dr_length_locked();
  *tdo = dr_shift_ & 1;
  dr_shift_ = (dr_shift_ >> 1) | (static_cast<uint64_t>(tdi) << (len - 1));
}

void FirmwareModel::update_dr_locked() {
  if (ir_ == kIrUser1) {
    user1_ = dr_shift_ & kUser1Mask;
    view_.mode_word = static_cast<uint32_t>(user1_);
  }
}

void FirmwareModel::update_ir_locked() {
  ir_ = ir_shift_ & 0x3F;
  switch (ir_) {
    case kIrJprogram:
      // Clears the configuration memory; the device waits for a new
      // bitstream.
      synced_ = false;
      sync_window_ = 0;
      bits_after_sync_ = 0;
      config_bits_ = 0;
      std::memset(tag_, 0, sizeof tag_);
      isc_disabled_ = false;
      start_pending_ = false;
      view_.configured = false;
      view_.design_mode = 0;
      observed_.config_bytes = 0;
      observed_.sync_seen = false;
      break;
    case kIrIscDisable: isc_disabled_ = true; break;
    case kIrJstart:
      start_pending_ = true;
      start_clocks_ = 0;
      break;
    default: break;
  }
}

// One bit of the bitstream as it leaves CFG_IN. Bit-file bytes arrive most
// significant bit first; the sync word may sit at any bit position.
void FirmwareModel::config_bit_locked(bool bit) {
  if (!synced_) {
    sync_window_ = (sync_window_ << 1) | bit;
    if (sync_window_ == kSyncWord) {
      synced_ = true;
      observed_.sync_seen = true;
      bits_after_sync_ = 0;
    }
  } else if (bits_after_sync_ < sizeof(tag_) * 8) {
    uint8_t& b = tag_[bits_after_sync_ / 8];
    b = static_cast<uint8_t>((b << 1) | bit);
    ++bits_after_sync_;
  }
  if (++config_bits_ % 8 == 0) ++observed_.config_bytes;
}

uint8_t FirmwareModel::clock_locked(bool tms, bool tdi) {
  bool tdo = true;  // TDO floats high outside the shift states
  switch (tap_) {
    case Tap::kCaptureDr: capture_dr_locked(); break;
    case Tap::kShiftDr: shift_dr_locked(tdi, &tdo); break;
    case Tap::kCaptureIr: ir_shift_ = 0x01; break;  // IEEE 1149.1: the two low bits capture 01
    case Tap::kShiftIr:
      tdo = ir_shift_ & 1;
      ir_shift_ = static_cast<uint8_t>((ir_shift_ >> 1) | (tdi << 5));
      break;
    case Tap::kRunTestIdle:
      if (start_pending_ && ir_ == kIrJstart && ++start_clocks_ >= kStartupClocks) {
        start_pending_ = false;
        if (synced_ && isc_disabled_) {
          view_.configured = true;
          // The design byte as it is: 1 and 3 are the capture designs, 2
          // the test-pattern design, 0 the idle one.
          const bool tagged = std::memcmp(tag_, kDesignTag, 8) == 0;
          view_.design_mode = tagged ? tag_[8] : 0;
          ++observed_.configurations;
        }
      }
      break;
    default: break;
  }

  Tap next = tap_;
  switch (tap_) {
    case Tap::kTestLogicReset: next = tms ? Tap::kTestLogicReset : Tap::kRunTestIdle; break;
    case Tap::kRunTestIdle: next = tms ? Tap::kSelectDr : Tap::kRunTestIdle; break;
    case Tap::kSelectDr: next = tms ? Tap::kSelectIr : Tap::kCaptureDr; break;
    case Tap::kCaptureDr: next = tms ? Tap::kExit1Dr : Tap::kShiftDr; break;
    case Tap::kShiftDr: next = tms ? Tap::kExit1Dr : Tap::kShiftDr; break;
    case Tap::kExit1Dr: next = tms ? Tap::kUpdateDr : Tap::kPauseDr; break;
    case Tap::kPauseDr: next = tms ? Tap::kExit2Dr : Tap::kPauseDr; break;
    case Tap::kExit2Dr: next = tms ? Tap::kUpdateDr : Tap::kShiftDr; break;
    case Tap::kUpdateDr: next = tms ? Tap::kSelectDr : Tap::kRunTestIdle; break;
    case Tap::kSelectIr: next = tms ? Tap::kTestLogicReset : Tap::kCaptureIr; break;
    case Tap::kCaptureIr: next = tms ? Tap::kExit1Ir : Tap::kShiftIr; break;
    case Tap::kShiftIr: next = tms ? Tap::kExit1Ir : Tap::kShiftIr; break;
    case Tap::kExit1Ir: next = tms ? Tap::kUpdateIr : Tap::kPauseIr; break;
    case Tap::kPauseIr: next = tms ? Tap::kExit2Ir : Tap::kPauseIr; break;
    case Tap::kExit2Ir: next = tms ? Tap::kUpdateIr : Tap::kShiftIr; break;
    case Tap::kUpdateIr: next = tms ? Tap::kSelectDr : Tap::kRunTestIdle; break;
  }
  if (next != tap_) {
    if (next == Tap::kUpdateDr) update_dr_locked();
    if (next == Tap::kUpdateIr) update_ir_locked();
    // Test-Logic-Reset selects IDCODE; the configuration is kept.
    if (next == Tap::kTestLogicReset) ir_ = kIrIdcode;
  }
  tap_ = next;
  return tdo ? 1 : 0;
}

}  // namespace sim
