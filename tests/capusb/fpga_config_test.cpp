// FPGA configuration: the bit file walk, the exact opening of the JTAG
// exchange, whole configurations against the simulated board firmware, and
// every transfer of the sequence failing or coming back short.
#include <gtest/gtest.h>

#include "bit_file.h"
#include "bulk_recorder.h"
#include "capusb/fpga_config.h"
#include "capusb/stop_hook.h"
#include "include/capusb.h"

using bulkrec::Bytes;
using bulkrec::hex;

namespace {

TEST(BitFileWalk, FindsTheDataFieldAndTheStamp) {
  struct Case {
    const char* name;
    Bytes image;
    int ok;
    int32_t length;
    uint32_t stamp;
  };
  auto with_fields = [](std::vector<std::pair<char, std::string>> fields, Bytes data, int64_t n = -1) {
    Bytes im = bitfile::header();
    for (auto& [tag, content] : fields) bitfile::add_field(im, tag, content);
    bitfile::add_data(im, data, n);
    return im;
  };
  const Bytes data = {1, 2, 3};
  const std::vector<Case> cases = {
      {"ordinary", bitfile::standard("12:34:56", 1, 10), 1, 27, 45296},
      {"23:59:59", bitfile::standard("23:59:59", 1, 10), 1, 27, 86399},
      {"00:00:00", bitfile::standard("00:00:00", 1, 10), 1, 27, 0},
      {"digits not validated", with_fields({{'d', "0;:00:0/"}}, data), 1, 3, 3600 * 11 - 1},
      {"e is the sixth field",
       with_fields({{'a', "x"}, {'b', "y"}, {'c', "z"}, {'d', "01:00:00"}, {'q', ""}}, data), 1, 3, 3600},
      {"e would be the seventh",
       with_fields({{'a', "x"}, {'b', "y"}, {'c', "z"}, {'d', "01:00:00"}, {'q', ""}, {'r', ""}}, data), 0, 0,
       0},
      {"last d counts", with_fields({{'d', "01:00:00"}, {'d', "00:00:07"}}, data), 1, 3, 7},
      {"no d field", with_fields({{'a', "x"}}, data), 1, 3, kNoConfigStamp},
      {"e length 0", with_fields({{'d', "00:00:01"}}, data, 0), 1, 0, 1},
      {"e length top bit", with_fields({{'d', "00:00:01"}}, data, 0x80000003), 1, int32_t(0x80000003), 1},
      {"e length past the end", with_fields({{'d', "00:00:01"}}, data, 4), 0, 0, 0},
      {"e length 0xFFFFFFF0 reads as negative", with_fields({}, data, 0xFFFFFFF0), 1, -16, kNoConfigStamp},
      {"field past the end",
       [] {
         Bytes im = bitfile::header();
         im.insert(im.end(), {'a', 0x10, 0x00, 'x'});
         return im;
       }(),
       0, 0, 0},
      {"e tag cut short",
       [] {
         Bytes im = bitfile::header();
         im.insert(im.end(), {'e', 0, 0});
         return im;
       }(),
       0, 0, 0},
      {"d field cut short",
       [] {
         Bytes im = bitfile::header();
         im.insert(im.end(), {'d', 0, 8, '1', '2'});
         return im;
       }(),
       0, 0, 0},
      {"header only", bitfile::header(), 0, 0, 0},
      {"shorter than the header", Bytes(5, 0x65), 0, 0, 0},
  };
  for (const Case& c : cases) {
    BitFileFields f{};
    ASSERT_EQ(walk_bit_file(c.image.data(), static_cast<uint32_t>(c.image.size()), &f), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(f.data_length, c.length) << c.name;
    EXPECT_EQ(f.stamp, c.stamp) << c.name;
    if (c.length > 0) {
      EXPECT_EQ(f.data_offset + static_cast<uint32_t>(c.length), c.image.size()) << c.name;
    }
  }
}

// Scripted replies: IDCODE twice, then the status record.
void script_board(uint32_t idcode, uint32_t stamp) {
  auto le = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  bulkrec::rec().replies.push_back(le(0x12345678));
  bulkrec::rec().replies.push_back(le(idcode));
  Bytes status = hex("01 02 03 04 05 06 07 08");
  for (uint8_t b : le(stamp)) status.push_back(b);
  for (int i = 0; i < 4; ++i) status.push_back(0xEE);
  bulkrec::rec().replies.push_back(status);
}

TEST(Spa3aInit, OpensWithResetIdleAndTwoIdcodeReadsThenSkipsAnUpToDateDesign) {
  bulkrec::Scope scope;
  script_board(0x02210093, 45296);
  Bytes image = bitfile::standard("12:34:56");
  uint32_t result[2] = {0xDEAD, 0xBEEF};
  testing::internal::CaptureStdout();
  EXPECT_EQ(spa3a_init(image.data(), static_cast<uint32_t>(image.size()), result), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "configuration skip.\n");

  const Bytes idcode_read = hex("60 02 30 FF 60 C9 60 01 20 FF 61 04 00 FF 00 FF 00 FF 80 FF 60 01 01 FF");
  const std::vector<Bytes> expected = {
      hex("64 60 01 FF FF 60 02 00 FF 00 FF"),
      idcode_read,
      idcode_read,
      hex("70"),
      hex("71 01 02 03 04 05 06 07 08 F0 B0 00 00 00 00 00 00 65"),
  };
  EXPECT_EQ(bulkrec::writes(), expected);
  EXPECT_EQ(bulkrec::reads(), 3);
  const auto& log = bulkrec::rec().log;
  EXPECT_EQ(log[2].length, 4u);  // each IDCODE read answered by 4 bytes
  EXPECT_EQ(log[6].length, 16u);
  EXPECT_EQ(result[0], 0x04030201u);
  EXPECT_EQ(result[1], 0x08070605u);
}

TEST(Spa3aInit, ExportBehavesAsTheInternalEntryForAnOrdinaryImage) {
  bulkrec::Scope scope;
  script_board(0x02210093, 45296);
  Bytes image = bitfile::standard("12:34:56");
  uint32_t result[2];
  testing::internal::CaptureStdout();
  EXPECT_EQ(CAPUSB_spa3a_init(image.data(), result), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "configuration skip.\n");
  EXPECT_EQ(bulkrec::writes().size(), 5u);
}

// The host side against the simulated firmware on endpoints 0x01/0x81.
class Spa3aOnBoard : public testing::Test {
 protected:
  void SetUp() override { bulkrec::rec().model = &board; }
  int32_t init(Bytes& image, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    const int32_t rc = spa3a_init(image.data(), static_cast<uint32_t>(image.size()), result);
    const std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return rc;
  }
  uint32_t board_stamp() {
    const auto o = board.observed();
    return uint32_t(o.status_record[8]) | uint32_t(o.status_record[9]) << 8 |
           uint32_t(o.status_record[10]) << 16 | uint32_t(o.status_record[11]) << 24;
  }
  bulkrec::Scope scope;
  sim::FirmwareModel board;
  uint32_t result[2] = {};
};

TEST_F(Spa3aOnBoard, FullConfigurationLeavesTheDesignRunningAndAFreshCopyIsThenSkipped) {
  const Bytes pristine = bitfile::standard("23:59:59", 1, 1000);
  Bytes image = pristine;
  std::string out;
  ASSERT_EQ(init(image, &out), 1);
  EXPECT_EQ(out, "configuration done.\n");
  auto view = board.fpga_view();
  EXPECT_TRUE(view.configured);
  EXPECT_EQ(view.design_mode, 1);
  auto o = board.observed();
  EXPECT_TRUE(o.sync_seen);
  EXPECT_EQ(o.config_bytes, 4u + bitfile::design_data(1, 1000).size());
  EXPECT_EQ(o.protocol_errors, 0u);
  EXPECT_FALSE(o.operation_open);
  EXPECT_EQ(board_stamp(), 86399u);
  EXPECT_EQ(result[0], 0x57465651u);  // the firmware's own eight bytes
  EXPECT_EQ(result[1], 0x00000701u);
  EXPECT_EQ(image, pristine) << "the caller's image is only read";
  const auto data_writes = bulkrec::writes().size();
  EXPECT_GE(data_writes, 5u + 1017 / 31);

  // Immediately again with a fresh copy: up to date, no configuration data.
  bulkrec::rec().log.clear();
  image = pristine;
  ASSERT_EQ(init(image, &out), 1);
  EXPECT_EQ(out, "configuration skip.\n");
  EXPECT_EQ(bulkrec::writes().size(), 5u);
  EXPECT_EQ(bulkrec::reads(), 3);
  EXPECT_EQ(board.observed().configurations, 1u);
  EXPECT_TRUE(board.fpga_view().configured);
}

// Where a configuration can break: every bulk write and read of the
// sequence, failing or coming back one byte short. Each must end the
// sequence with 0 and one line naming the step, send nothing after the
// broken transfer, and leave the board's stamp alone, so that the next call
// configures instead of finding the design "up to date".
struct BreakPoint {
  bool read;  // a read (else a write)
  int index;  // among the sequence's reads or writes
  bool short_by_one;
  std::string step;
};

// Step of each write and read of a full configuration with `data_writes`
// writes of configuration data: start, two IDCODE reads, status read,
// program, configuration data (four zero bytes, CFG_IN, the data), start-up,
// status store.
std::vector<BreakPoint> break_points(int data_writes, bool up_to_date) {
  std::vector<std::string> write_steps = {"start", "IDCODE read", "IDCODE read", "status read"};
  if (!up_to_date) {
    write_steps.push_back("program");
    for (int i = 0; i < 6 + data_writes; ++i) write_steps.push_back("configuration data");
    for (int i = 0; i < 4; ++i) write_steps.push_back("start-up");
  }
  write_steps.push_back("status store");
  const std::string read_steps[3] = {"IDCODE read", "IDCODE read", "status read"};
  std::vector<BreakPoint> points;
  for (bool short_by_one : {false, true}) {
    for (int i = 0; i < static_cast<int>(write_steps.size()); ++i)
      points.push_back({false, i, short_by_one, write_steps[i]});
    for (int i = 0; i < 3; ++i) points.push_back({true, i, short_by_one, read_steps[i]});
  }
  return points;
}

TEST_F(Spa3aOnBoard, ATransferThatFailsOrComesBackShortEndsTheSequenceWithoutAStamp) {
  // 17 + 40 data bytes: two data writes; 18 writes and 3 reads in all.
  const Bytes pristine = bitfile::standard("06:06:06", 1, 40);
  Bytes image = pristine;
  ASSERT_EQ(init(image), 1);
  ASSERT_EQ(bulkrec::writes().size(), 18u);
  ASSERT_EQ(bulkrec::reads(), 3);

  for (bool up_to_date : {false, true}) {
    for (const BreakPoint& p : break_points(2, up_to_date)) {
      const std::string what = std::string(up_to_date ? "skip path, " : "") +
                               (p.short_by_one ? "short " : "failed ") + (p.read ? "read " : "write ") +
                               std::to_string(p.index);
      board.power_cycle();
      if (up_to_date) {
        ASSERT_EQ(init(image), 1) << what;  // load the design and its stamp
        ASSERT_EQ(board_stamp(), 6u * 3600 + 6 * 60 + 6) << what;
      }
      const uint32_t stamp_before = board_stamp();
      bulkrec::Recorder& r = bulkrec::rec();
      r.log.clear();
      r.writes_seen = r.reads_seen = 0;
      (p.read ? (p.short_by_one ? r.short_read : r.fail_read)
              : (p.short_by_one ? r.short_write : r.fail_write)) = p.index;
      testing::internal::CaptureStderr();
      std::string out;
      EXPECT_EQ(init(image, &out), 0) << what;
      testing::internal::GetCapturedStderr();
      r.fail_write = r.short_write = r.fail_read = r.short_read = -1;

      // One line of the sequence's own (a failed read's transport message
      // puts its "ERR ep=81: " prefix before it on standard output).
      const std::string line = "ERR: fpga configuration failed (" + p.step + ").\n";
      const std::string prefix = p.read && !p.short_by_one ? "ERR ep=81: " : "";
      EXPECT_EQ(out, prefix + line) << what;
      // Nothing sent after the broken transfer.
      ASSERT_FALSE(r.log.empty()) << what;
      const bulkrec::Transfer& last = r.log.back();
      EXPECT_EQ((last.endpoint & 0x80) != 0, p.read) << what;
      EXPECT_EQ(p.read ? r.reads_seen : r.writes_seen, p.index + 1) << what;
      // No stamp goes out unless the store itself is the broken write.
      const bool store_broken = !p.read && p.step == "status store";
      if (!store_broken) {
        for (const Bytes& w : bulkrec::writes()) EXPECT_NE(w[0], 0x71) << what;
      }
      if (!store_broken || !p.short_by_one) {
        EXPECT_EQ(board_stamp(), stamp_before) << what;
      }
      EXPECT_EQ(image, pristine) << what;

      // The failure is not remembered: the next call with the same image
      // configures. A design that was already in (the skip path, or a store
      // cut short after the whole design went in, which this firmware still
      // takes) may be found up to date instead.
      ASSERT_EQ(init(image, &out), 1) << what;
      if (!up_to_date && !(store_broken && p.short_by_one)) {
        EXPECT_EQ(out, "configuration done.\n") << what;
      } else {
        EXPECT_TRUE(out == "configuration skip.\n" || out == "configuration done.\n") << what << out;
      }
      EXPECT_TRUE(board.fpga_view().configured) << what;
      EXPECT_EQ(board_stamp(), 6u * 3600 + 6 * 60 + 6) << what;
    }
  }
}

// The owner of the board calls the configuration off while the data goes
// out (the viewer on a quit): the data stops within one write, no "done"
// and no stamp, so the next call configures the whole design again.
size_t g_stop_after_writes = 0;
int stop_after_writes() { return bulkrec::writes().size() >= g_stop_after_writes; }

TEST_F(Spa3aOnBoard, AStopDuringTheDataEndsTheConfigurationWithoutAStamp) {
  const Bytes pristine = bitfile::standard("01:02:03", 1, 5000);
  Bytes image = pristine;
  g_stop_after_writes = 20;
  capusb_set_stop_hook(stop_after_writes);
  std::string out;
  const int32_t rc = init(image, &out);
  capusb_set_stop_hook(nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
  // The data's writes stop at the 20th; only the shift's exit block follows.
  EXPECT_EQ(bulkrec::writes().size(), 21u);
  EXPECT_EQ(bulkrec::writes().back(), hex("60 01 01 FF"));
  EXPECT_FALSE(board.fpga_view().configured);
  EXPECT_NE(board_stamp(), 3723u);

  bulkrec::rec().log.clear();
  image = pristine;
  ASSERT_EQ(init(image, &out), 1);
  EXPECT_EQ(out, "configuration done.\n");
  EXPECT_TRUE(board.fpga_view().configured);
  EXPECT_EQ(board_stamp(), 3723u);
}

TEST_F(Spa3aOnBoard, TheSameImagePassedAgainConfiguresTheSameDesign) {
  Bytes image = bitfile::standard("10:00:00", 3);
  ASSERT_EQ(init(image), 1);
  ASSERT_TRUE(board.fpga_view().configured);
  board.power_cycle();  // the board forgets the stamp, so the next call configures
  std::string out;
  ASSERT_EQ(init(image, &out), 1);
  EXPECT_EQ(out, "configuration done.\n");
  EXPECT_TRUE(board.observed().sync_seen);
  EXPECT_TRUE(board.fpga_view().configured);
  EXPECT_EQ(board.fpga_view().design_mode, 3);
  EXPECT_EQ(image, bitfile::standard("10:00:00", 3));
}

// The export is given no length. A bit file cut short inside a larger area
// (or a corrupt 'e' length) makes it send what follows the file, but it
// never writes into the caller's memory; a length reaching beyond the 1 MiB
// window is refused before anything is sent.
TEST_F(Spa3aOnBoard, ExportOnlyReadsTheCallersAreaAndRefusesDataBeyondItsWindow) {
  Bytes area = bitfile::standard("09:09:09", 1, 100);
  const size_t file_end = area.size();
  area[file_end - 117 - 1] = 200;      // the 'e' length's low byte: 200 of 117 data bytes are in the file
  area.resize(file_end + 4096, 0x5A);  // what lies behind the file
  const Bytes before = area;
  std::string out;
  testing::internal::CaptureStdout();
  CAPUSB_spa3a_init(area.data(), result);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(area, before) << out;
  EXPECT_EQ(board.observed().config_bytes, 4u + 200u) << "the claimed length is sent, from the area";

  Bytes large(kMaxBitFileLength + 64, 0x33);
  Bytes head = bitfile::header();
  bitfile::add_field(head, 'd', "01:02:03");
  bitfile::add_data(head, {}, kMaxBitFileLength - head.size() - 4);  // one byte beyond the window
  std::copy(head.begin(), head.end(), large.begin());
  const Bytes large_before = large;
  bulkrec::rec().log.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(CAPUSB_spa3a_init(large.data(), result), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bulkrec::rec().log.empty());
  EXPECT_TRUE(large == large_before);
}

TEST_F(Spa3aOnBoard, SwitchingCaptureModesReconfiguresEachTime) {
  for (int mode : {1, 3, 1}) {
    Bytes image = bitfile::standard(mode == 1 ? "11:11:11" : "13:13:13", mode);
    std::string out;
    ASSERT_EQ(init(image, &out), 1);
    EXPECT_EQ(out, "configuration done.\n");
    EXPECT_EQ(board.fpga_view().design_mode, mode);
  }
  EXPECT_EQ(board.observed().configurations, 3u);
}

TEST_F(Spa3aOnBoard, AnotherDeviceOnTheChainFailsAndLeavesTheOperationOpen) {
  board.set_idcode(0x01414093);
  Bytes image = bitfile::standard();
  std::string out;
  result[0] = result[1] = 7;
  EXPECT_EQ(init(image, &out), 0);
  EXPECT_EQ(out, "ERR: invalid fpga_code\n");
  EXPECT_EQ(bulkrec::writes().size(), 3u);
  EXPECT_TRUE(board.observed().operation_open);
  EXPECT_FALSE(board.fpga_view().configured);
  EXPECT_EQ(result[0], 0u);
  EXPECT_EQ(result[1], 0u);
}

TEST_F(Spa3aOnBoard, ViewerBuildFailsSilentlyWithoutADataFieldAndSendsNothing) {
  Bytes image = bitfile::header();
  for (char tag : {'a', 'b', 'c', 'd', 'f', 'g'}) bitfile::add_field(image, tag, "00:00:00");
  bitfile::add_data(image, bitfile::design_data(1));  // the seventh field
  const Bytes before = image;
  std::string out;
  EXPECT_EQ(init(image, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(bulkrec::rec().log.empty());
  EXPECT_EQ(image, before);
}

TEST_F(Spa3aOnBoard, DataLengthReachingPastTheImageIsNeitherReversedNorSent) {
  Bytes image = bitfile::header();
  bitfile::add_field(image, 'd', "01:02:03");
  bitfile::add_data(image, bitfile::design_data(1, 50), 0x00100000);
  const Bytes before = image;
  EXPECT_EQ(init(image), 0);
  EXPECT_TRUE(bulkrec::rec().log.empty());
  EXPECT_EQ(image, before);
}

TEST_F(Spa3aOnBoard, DataLengthZeroOrNegativeSendsNoDataBytes) {
  for (uint32_t n : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    board.power_cycle();
    Bytes image = bitfile::header();
    bitfile::add_field(image, 'd', "01:02:03");
    bitfile::add_data(image, bitfile::design_data(1, 20), n);
    const Bytes before = image;
    std::string out;
    ASSERT_EQ(init(image, &out), 1) << n;
    EXPECT_EQ(out, "configuration done.\n");
    EXPECT_EQ(image, before) << "nothing reversed, n=" << n;
    EXPECT_EQ(board.observed().config_bytes, 4u) << "only the four leading zero bytes, n=" << n;
    EXPECT_FALSE(board.fpga_view().configured);
    EXPECT_EQ(board_stamp(), 3723u);
  }
}

TEST_F(Spa3aOnBoard, SameTimeOfDayOnAnotherDateIsTakenAsUpToDate) {
  Bytes first = bitfile::standard("08:00:00", 1);
  ASSERT_EQ(init(first), 1);
  Bytes other = bitfile::header();
  bitfile::add_field(other, 'c', "2027/01/01");
  bitfile::add_field(other, 'd', "08:00:00");
  bitfile::add_data(other, bitfile::design_data(3));
  std::string out;
  ASSERT_EQ(init(other, &out), 1);
  EXPECT_EQ(out, "configuration skip.\n");
  EXPECT_EQ(board.fpga_view().design_mode, 1);
}

}  // namespace
