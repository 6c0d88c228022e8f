// The board firmware as the host sees it on endpoints 0x01 and 0x81: the
// command interpreter, the JTAG TAP of the FPGA driven by raw TMS/TDI pairs,
// a Spartan-3A (instruction register, IDCODE, configuration through CFG_IN,
// start-up, USER1 register), the status record the firmware keeps while it
// runs, the EEPROM board record and FIFO start/stop.
//
// Threads: bulk_out/bulk_in/power_cycle come from whatever thread drives the
// simulated device (the host's transfers); fpga_view() is read by the stream
// source on its own thread. One mutex guards the whole model.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/board_model.h"

namespace sim {

class FirmwareModel final : public CommandEndpoints {
 public:
  static constexpr uint32_t kSpartan3aIdcode = 0x02210093;
  // The stamp a freshly started firmware reports: no bit file's time of day
  // (at most 86399) and not the library's "no time field" value either.
  static constexpr uint32_t kFreshStamp = 0xFFFFFFFF;
  static constexpr uint8_t kRecordVersion = 0x66;

  FirmwareModel();

  int bulk_out(const uint8_t* data, uint32_t length) override;
  int bulk_in(uint8_t* data, uint32_t length, unsigned timeout_ms) override;
  void power_cycle() override;

  // Thread-safe copy of what the FPGA design does now.
  FpgaView fpga_view() const;

  // --- Fault knobs (persist across power cycles) ---
  // IDCODE that the FPGA reports (another device on the board).
  void set_idcode(uint32_t idcode);
  // EEPROM piece (0..7, by offset / 16) whose read is never answered, so the
  // host's read times out; -1 for none.
  void set_eeprom_timeout_piece(int piece);
  // Version byte (byte 8) of the EEPROM record.
  void set_record_version(uint8_t version);
  // The bulk write `count` writes from now fails (-EPIPE, nothing executed);
  // -1 for none.
  void fail_bulk_write_after(int count);

  // --- Board contents ---
  void set_device_record(const uint8_t record[128]);
  void device_record(uint8_t out[128]) const;

  // --- Observation for tests ---
  struct Observed {
    uint32_t bulk_writes = 0;        // accepted bulk writes
    uint32_t protocol_errors = 0;    // unknown or malformed commands
    uint32_t config_bytes = 0;       // bytes clocked into CFG_IN since JPROGRAM
    uint32_t configurations = 0;     // designs started since construction
    bool sync_seen = false;          // sync word found since the last JPROGRAM
    bool operation_open = false;     // 0x64 sent and no 0x65 yet
    uint8_t instruction = 0;         // current instruction register
    uint8_t status_record[16] = {};  // what 0x70 would answer
    uint64_t user1 = 0;              // the USER1 register (48 bits)
  };
  Observed observed() const;

 private:
  enum class Tap : uint8_t {
    kTestLogicReset,
    kRunTestIdle,
    kSelectDr,
    kCaptureDr,
    kShiftDr,
    kExit1Dr,
    kPauseDr,
    kExit2Dr,
    kUpdateDr,
    kSelectIr,
    kCaptureIr,
    kShiftIr,
    kExit1Ir,
    kPauseIr,
    kExit2Ir,
    kUpdateIr,
  };

  void reset_firmware_locked();
  void reset_fpga_locked();
  void execute_locked(const uint8_t* data, uint32_t length);
  uint8_t clock_locked(bool tms, bool tdi);  // one TCK cycle, returns TDO
  void capture_dr_locked();
  void shift_dr_locked(bool tdi, bool* tdo);
  void update_dr_locked();
  void update_ir_locked();
  void config_bit_locked(bool bit);
  int dr_length_locked() const;

  mutable std::mutex mutex_;

  // Fault knobs.
  uint32_t idcode_ = kSpartan3aIdcode;
  int eeprom_timeout_piece_ = -1;
  int fail_write_countdown_ = -1;

  // Non-volatile.
  uint8_t eeprom_[128] = {};

  // Firmware (lost at power-off).
  std::vector<uint8_t> reply_;
  uint8_t status_[16] = {};
  bool fifo_armed_ = false;

  // FPGA.
  Tap tap_ = Tap::kTestLogicReset;
  uint8_t ir_ = 0x09;
  uint8_t ir_shift_ = 0;
  uint64_t dr_shift_ = 0;
  uint64_t user1_ = 0;
  bool bypass_ = false;
  // Configuration engine.
  uint32_t sync_window_ = 0;
  bool synced_ = false;
  uint32_t bits_after_sync_ = 0;
  uint32_t config_bits_ = 0;
  uint8_t tag_[9] = {};  // "QVDESIGN" and the mode byte after the sync word
  bool isc_disabled_ = false;
  bool start_pending_ = false;
  uint32_t start_clocks_ = 0;

  FpgaView view_;
  Observed observed_;
};

}  // namespace sim
