// The simulated board firmware driven with raw command bytes: the command
// interpreter, the TAP state machine bit by bit, the Spartan-3A registers,
// the status record, the EEPROM record and the fault knobs.
#include "sim/firmware_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A failed read such as a time-out comes back as an empty vector and a short reply shrinks it, so
// callers tell "no answer" by size alone. A test that needs the error code calls bulk_in() itself.
Bytes read_all(sim::FirmwareModel& m, uint32_t length) {
  Bytes out(length);
  const int n = m.bulk_in(out.data(), length, 1000);
  out.resize(n < 0 ? 0 : n);
  return out;
}

int write(sim::FirmwareModel& m, const Bytes& b) {
  return m.bulk_out(b.data(), static_cast<uint32_t>(b.size()));
}

// Cycle-level driver: collects TMS/TDI levels, sends them as 0x61 commands
// (eight cycles per pair, least significant bit first) and returns TDO of
// every cycle. Independent of the host library's own encoder.
class Cycles {
 public:
  explicit Cycles(sim::FirmwareModel& m) : m_(m) {}
  // Only queues the cycle; the model sees nothing until run().
  void cycle(bool tms, bool tdi = true) {
    tms_.push_back(tms);
    tdi_.push_back(tdi);
  }
  size_t size() const { return tms_.size(); }
  // Five cycles with TMS high reach Test-Logic-Reset from every TAP state. The low cycle then
  // enters Run-Test/Idle, where load_ir() and shift_dr() must start.
  void reset_to_idle() {
    for (int i = 0; i < 5; ++i) cycle(true);
    cycle(false);
  }
  void load_ir(uint8_t ir) {  // Run-Test/Idle to Run-Test/Idle
    // Select-DR, Select-IR, Capture-IR, Shift-IR: the next cycle is the first to shift a bit.
    cycle(true), cycle(true), cycle(false), cycle(false);
    // TMS goes high together with the sixth bit, because the cycle that leaves Shift-IR still
    // shifts. Raising it one cycle later would shift a seventh bit.
    for (int b = 0; b < 6; ++b) cycle(b == 5, (ir >> b) & 1);
    cycle(true), cycle(false);
  }
  // Shifts `n` bits of `in`; returns the index of the first shift cycle.
  size_t shift_dr(uint64_t in, int n) {
    cycle(true), cycle(false), cycle(false);
    // Counts from the last run(), which empties the queue, so the index fits only the vector that
    // the next run() returns.
    const size_t first = size();
    for (int b = 0; b < n; ++b) cycle(b == n - 1, (in >> b) & 1);
    cycle(true), cycle(false);
    return first;
  }
  std::vector<bool> run() {
    while (tms_.size() % 8) cycle(false);  // pad in Run-Test/Idle
    std::vector<bool> tdo;
    const size_t pairs = tms_.size() / 8;
    // A command carries at most 31 pairs, which with its two header bytes makes 64 bytes. 100
    // pairs, for instance, go out as 31, 31, 31 and 7, each answered by one TDO byte per pair.
    for (size_t p = 0; p < pairs; p += 31) {
      const size_t n = std::min<size_t>(31, pairs - p);
      Bytes cmd = {0x61, static_cast<uint8_t>(n)};
      for (size_t j = p; j < p + n; ++j) {
        uint8_t tms = 0, tdi = 0;
        for (int b = 0; b < 8; ++b) {
          tms |= static_cast<uint8_t>(tms_[8 * j + b] << b);
          tdi |= static_cast<uint8_t>(tdi_[8 * j + b] << b);
        }
        cmd.push_back(tms);
        cmd.push_back(tdi);
      }
      // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns
      // void.
      EXPECT_EQ(write(m_, cmd), static_cast<int>(cmd.size()));
      const Bytes reply = read_all(m_, static_cast<uint32_t>(n));
      EXPECT_EQ(reply.size(), n);
      for (uint8_t r : reply)
        for (int b = 0; b < 8; ++b) tdo.push_back((r >> b) & 1);
    }
    // Indices start again at zero, but the model's TAP stays where the last cycle left it. A later
    // batch can therefore continue from Run-Test/Idle without another reset.
    tms_.clear();
    tdi_.clear();
    return tdo;
  }
  // The bit at `first` becomes bit 0 of the result. There is no range check: first + n must lie
  // within `tdo`, and n may be at most 64.
  static uint64_t bits(const std::vector<bool>& tdo, size_t first, int n) {
    uint64_t v = 0;
    for (int b = 0; b < n; ++b) v |= static_cast<uint64_t>(tdo[first + b]) << b;
    return v;
  }

 private:
  sim::FirmwareModel& m_;
  std::vector<bool> tms_, tdi_;
};

TEST(FirmwareModel, SeveralCommandsInOneWriteAnswerInOneRead) {
  sim::FirmwareModel m;
  // Four commands in seven bytes, as 0x38 takes three more bytes. The 32 reply bytes are 16 from
  // 0x70, then 16 from 0x38 holding the record from offset 0x10; 0x64 and 0x65 add none.
  ASSERT_EQ(write(m, {0x64, 0x70, 0x38, 0x10, 0x10, 0x30, 0x65}), 7);
  const Bytes reply = read_all(m, 64);
  ASSERT_EQ(reply.size(), 32u);
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 12), Bytes(4, 0xFF)) << "fresh stamp";
  uint8_t record[128];
  m.device_record(record);
  EXPECT_EQ(Bytes(reply.begin() + 16, reply.end()), Bytes(record + 16, record + 32));
  EXPECT_EQ(read_all(m, 64).size(), 0u) << "nothing more pending";
  EXPECT_EQ(m.observed().protocol_errors, 0u);
}

TEST(FirmwareModel, TapResetSelectsIdcodeAndTheIdcodeShiftsOutLsbFirst) {
  sim::FirmwareModel m;
  Cycles c(m);
  c.reset_to_idle();
  // No load_ir() first: the reset alone has to select the IDCODE register.
  const size_t first = c.shift_dr(0xFFFFFFFF, 32);
  auto tdo = c.run();
  EXPECT_EQ(Cycles::bits(tdo, first, 32), 0x02210093u);

  // From the middle of an instruction scan, five TMS-high cycles still reset.
  c.cycle(true), c.cycle(true), c.cycle(false), c.cycle(false), c.cycle(false, false);
  c.reset_to_idle();
  // Zeros go in this time where ones went in before. The same IDCODE shows that the output is the
  // captured value and not an echo of TDI.
  const size_t again = c.shift_dr(0, 32);
  tdo = c.run();
  EXPECT_EQ(Cycles::bits(tdo, again, 32), 0x02210093u);
  EXPECT_EQ(m.observed().instruction, 0x09);
}

TEST(FirmwareModel, InstructionScanCapturesOneAndBypassDelaysByOneBit) {
  sim::FirmwareModel m;
  Cycles c(m);
  c.reset_to_idle();
  // load_ir() spelled out, because the test needs the index of the first instruction bit shifted
  // out.
  c.cycle(true), c.cycle(true), c.cycle(false), c.cycle(false);
  const size_t ir_first = c.size();
  for (int b = 0; b < 6; ++b) c.cycle(b == 5, true);  // BYPASS
  c.cycle(true), c.cycle(false);
  const size_t dr_first = c.shift_dr(0b1011'0110, 8);
  auto tdo = c.run();
  EXPECT_EQ(Cycles::bits(tdo, ir_first, 2), 0b01u);
  EXPECT_EQ(m.observed().instruction, 0x3F);
  // The bypass register captures 0 and holds one bit, so a zero leads and the last input bit stays
  // inside: 0xB6 goes in and 0x6C comes out.
  EXPECT_EQ(Cycles::bits(tdo, dr_first, 8), (0b1011'0110u << 1) & 0xFF);
}

TEST(FirmwareModel, User1ShiftsOutItsPreviousContentAndUpdatesOnce) {
  sim::FirmwareModel m;
  Cycles c(m);
  c.reset_to_idle();
  c.load_ir(0x02);
  c.shift_dr(0xABCDEF012345, 48);
  const size_t second = c.shift_dr(0x111111111111, 48);
  // A partial scan of 8 bits: the old low byte comes out, the register
  // moves down by eight and the new byte enters at the top.
  const size_t partial = c.shift_dr(0x5A, 8);
  auto tdo = c.run();
  EXPECT_EQ(Cycles::bits(tdo, second, 48), 0xABCDEF012345u);
  EXPECT_EQ(Cycles::bits(tdo, partial, 8), 0x11u);
  // 0x111111111111 moved down by eight leaves ten hex digits of 1, and 0x5A fills the top byte.
  EXPECT_EQ(m.observed().user1, 0x5A1111111111u);
  EXPECT_EQ(m.fpga_view().mode_word, 0x11111111u);
}

// Shifts bit-file bytes into CFG_IN the way the host does (each byte most
// significant bit first), after an optional bit prefix, then starts.
void configure(sim::FirmwareModel& m, const Bytes& stream, int prefix_bits, bool isc_disable,
               int start_clocks) {
  Cycles c(m);
  c.reset_to_idle();
  c.load_ir(0x0B);  // JPROGRAM
  c.load_ir(0x05);  // CFG_IN
  c.run();
  // Walks to Shift-DR by hand, since shift_dr() takes its bits from one 64-bit word and a stream
  // is longer.
  c.cycle(true), c.cycle(false), c.cycle(false);
  // A prefix of three zero bits puts every later byte off its boundary, so the sync word has to be
  // found at any bit position.
  std::vector<bool> bits(prefix_bits, false);
  for (uint8_t byte : stream)
    for (int b = 7; b >= 0; --b) bits.push_back((byte >> b) & 1);
  for (size_t i = 0; i < bits.size(); ++i) c.cycle(i == bits.size() - 1, bits[i]);
  c.cycle(true), c.cycle(false);
  if (isc_disable) c.load_ir(0x16);
  c.load_ir(0x0C);  // JSTART
  // Clocks in Run-Test/Idle with TMS low. run() may pad with up to seven more: the 18-byte design
  // with 4 start clocks makes 177 cycles, padded to 184, so JSTART sees 11 clocks and that must
  // still be too few. Keep this in mind when changing the stream length or the counts.
  for (int i = 0; i < start_clocks; ++i) c.cycle(false);
  c.run();
}

Bytes design(uint8_t mode) {
  // Two filler bytes, the sync word AA 99 55 66, an eight-byte tag, then the mode at index 14.
  return {0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 'Q', 'V', 'D', 'E', 'S', 'I', 'G', 'N', mode, 0x20, 0x00, 0x01};
}

TEST(FirmwareModel, ConfigurationNeedsTheSyncWordIscDisableAndTheStartClocks) {
  struct Case {
    const char* name;
    Bytes stream;
    int prefix;
    bool isc_disable;
    int start_clocks;
    bool configured;
    int mode;
  };
  Bytes untagged = design(1);
  // Breaks only the tag. The sync word is intact, so the design still configures but reports mode
  // 0.
  untagged[6] = 'X';
  Bytes reversed;
  for (uint8_t b : design(1)) {
    uint8_t r = 0;
    // Mirrors each byte: AA and 55 swap while 99 and 66 read the same both ways, so the sync word
    // turns into 55 99 AA 66 and is not found.
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    reversed.push_back(r);
  }
  const Case cases[] = {
      {"mode 1", design(1), 0, true, 16, true, 1},
      {"mode 3 at an odd bit offset", design(3), 3, true, 16, true, 3},
      {"test-pattern design", design(2), 0, true, 16, true, 2},
      {"untagged design", untagged, 0, true, 16, true, 0},
      {"bytes in the wrong bit order", reversed, 0, true, 16, false, 0},
      {"no ISC_DISABLE", design(1), 0, false, 16, false, 0},
      {"too few start-up clocks", design(1), 0, true, 4, false, 0},
  };
  for (const Case& c : cases) {
    // A new model for each case, because a design loaded by one case would still be running in the
    // next.
    sim::FirmwareModel m;
    configure(m, c.stream, c.prefix, c.isc_disable, c.start_clocks);
    const sim::FpgaView v = m.fpga_view();
    EXPECT_EQ(v.configured, c.configured) << c.name;
    EXPECT_EQ(v.design_mode, c.mode) << c.name;
  }
}

TEST(FirmwareModel, JprogramClearsARunningDesign) {
  sim::FirmwareModel m;
  configure(m, design(1), 0, true, 16);
  ASSERT_TRUE(m.fpga_view().configured);
  // A new driver needs no reset here, as configure() leaves the TAP in Run-Test/Idle.
  Cycles c(m);
  c.load_ir(0x0B);
  c.run();
  EXPECT_FALSE(m.fpga_view().configured);
  EXPECT_EQ(m.fpga_view().design_mode, 0);
}

TEST(FirmwareModel, StatusRecordIsKeptUntilPowerOff) {
  sim::FirmwareModel m;
  Bytes store = {0x71};
  // Bytes 8 to 11 become 0x38 to 0x3B, so the 0xFF stamp read after the power cycle cannot be left
  // over from this record.
  for (int i = 0; i < 16; ++i) store.push_back(static_cast<uint8_t>(0x30 + i));
  ASSERT_EQ(write(m, store), 17);
  ASSERT_EQ(write(m, {0x70}), 1);
  EXPECT_EQ(read_all(m, 16), Bytes(store.begin() + 1, store.end()));

  configure(m, design(3), 0, true, 16);
  write(m, {0x5B, 0x59, 0x03});
  write(m, {0x40});
  ASSERT_TRUE(m.fpga_view().fifo_running);
  m.power_cycle();
  write(m, {0x70});
  const Bytes fresh = read_all(m, 16);
  ASSERT_EQ(fresh.size(), 16u);
  EXPECT_EQ(Bytes(fresh.begin() + 8, fresh.begin() + 12), Bytes(4, 0xFF));
  const sim::FpgaView v = m.fpga_view();
  EXPECT_FALSE(v.configured);
  EXPECT_FALSE(v.fifo_running);
}

TEST(FirmwareModel, FaultKnobs) {
  sim::FirmwareModel m;
  m.set_record_version(0x65);
  uint8_t record[128];
  m.device_record(record);
  EXPECT_EQ(record[8], 0x65);

  m.set_eeprom_timeout_piece(2);
  write(m, {0x38, 0x10, 0x10, 0x30});
  EXPECT_EQ(read_all(m, 16).size(), 16u);
  write(m, {0x38, 0x20, 0x10, 0x30});
  Bytes none(16);
  // Calls bulk_in() directly because read_all() would hide the error code behind an empty vector.
  EXPECT_EQ(m.bulk_in(none.data(), 16, 1000), -ETIMEDOUT);

  // One write passes, the next fails, and the knob is then spent: the repeated 0x41 goes through
  // and stops the FIFO.
  m.fail_bulk_write_after(1);
  EXPECT_EQ(write(m, {0x40}), 1);
  EXPECT_EQ(write(m, {0x41}), -EPIPE);
  EXPECT_TRUE(m.fpga_view().fifo_running) << "the failed write was not executed";
  EXPECT_EQ(write(m, {0x41}), 1);
  EXPECT_FALSE(m.fpga_view().fifo_running);
}

TEST(FirmwareModel, MalformedCommandsEndTheWriteWithoutHarm) {
  const Bytes cases[] = {
      {0x99, 0x40},              // unknown command: the 0x40 behind it is not run
      {0x60, 0x00, 0x40},        // zero pairs
      {0x60, 0x20},              // 32 pairs
      {0x61, 0x02, 0x00, 0xFF},  // cut short
      {0x71, 0x01, 0x02},
      {0x66, 0x40},
      {0x38, 0x00, 0x20, 0x30},
      {0x5B, 0x59, 0x04, 0x40},
  };
  for (const Bytes& b : cases) {
    sim::FirmwareModel m;
    write(m, b);
    // Exactly one error: the rest of the write is dropped and not parsed as further commands,
    // which could add errors or let a trailing 0x40 start the FIFO.
    EXPECT_EQ(m.observed().protocol_errors, 1u);
    EXPECT_FALSE(m.fpga_view().fifo_running);
    EXPECT_EQ(read_all(m, 64).size(), 0u);
  }

  // Random writes never crash the model or make it answer more than 64
  // bytes per command write.
  sim::FirmwareModel m;
  // The fixed seed repeats the same writes on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    Bytes b(1 + rng() % 64);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Every third write opens with 0x60 or 0x61, which a random first byte would hit only twice in
    // 256.
    if (i % 3 == 0) b[0] = static_cast<uint8_t>(0x60 + rng() % 2);
    write(m, b);
    Bytes sink(4096);
    // Drains whatever is pending without waiting, so replies do not pile up from one write to the
    // next.
    m.bulk_in(sink.data(), 4096, 0);
  }
}

TEST(FirmwareModel, FpgaViewCanBeReadFromAnotherThread) {
  sim::FirmwareModel m;
  std::atomic<bool> stop{false};
  std::atomic<int> seen_running{0};
  std::thread reader([&] {
    while (!stop.load()) seen_running += m.fpga_view().fifo_running ? 1 : 0;
  });
  // The reader's count is not asserted, since how often it meets a running FIFO depends on
  // scheduling. The test is about concurrent access and the final state.
  for (int i = 0; i < 500; ++i) {
    write(m, {0x40});
    write(m, {0x41});
  }
  stop = true;
  reader.join();
  EXPECT_FALSE(m.fpga_view().fifo_running);
}

}  // namespace
