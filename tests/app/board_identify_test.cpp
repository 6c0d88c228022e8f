// Board identification: the hexadecimal reader, the revision rules and the
// whole identification on fixture files.
#include <gtest/gtest.h>

#include <string>

#include "app/board_identify.h"
#include "core/app_state.h"
#include "core/options.h"
#include "core/parse_hex.h"
#include "core/run_flags.h"
#include "tests/support/temp_dir.h"

namespace {

// One row of the table. With skip_to_x set, digits count only after the first 'x' or 'X';
// otherwise reading starts at the first character.
struct HexCase {
  const char* text;
  bool skip_to_x;
  uint32_t value;
};

// The rows fix two different treatments of characters that are not digits. Most are passed over,
// so "12:34" gives 0x1234 and "zz1g2" gives 0x12, while a space or newline ends the number, so "
// 12" gives 0 and "a02082\nSerial" stops before the 'e' of the next word.
TEST(ParseHex, Table) {
  const HexCase cases[] = {
      {"12:34", false, 0x1234},
      {"0xa02082 serial=1", true, 0xa02082},
      {"xFF", true, 0xFF},
      {"XfF", true, 0xFF},
      {"0Xab", true, 0xab},
      {"", true, 0},
      {"1234", true, 0},   // no x before the end
      {"0x", true, 0},     // the end right after x
      {"0x 12", true, 0},  // a space after x
      {" 12", false, 0},
      {"", false, 0},
      {"00000000123456789", false, 0x23456789},  // only the low 32 bits stay
      {"zz1g2", false, 0x12},
      {"a02082\nSerial", false, 0xa02082},
      {"1x2x3", true, 0x23},  // a later 'x' is not a digit and is skipped
  };
  for (const HexCase& c : cases) {
    EXPECT_EQ(parse_hex(c.text, c.skip_to_x), c.value) << '"' << c.text << '"';
  }
}

// Here before is the generation already known and after the one returned. Revisions up to 15 keep
// it (15 with 4 stays 4), while 16 with 4 drops to 1. In the rows from 0x900093 up, the fourth hex
// digit from the right decides: 0 gives 2, 1 gives 3 and 2 gives 4, as 0xa21041 gives 3.
TEST(ClassifyRevision, Table) {
  struct Case {
    uint32_t rev;
    int32_t before;
    int32_t after;
  };
  const Case cases[] = {
      {0xa02082, 0, 4}, {0xa21041, 0, 3}, {0x900093, 0, 2}, {0x10, 0, 1},     {0x000e, 0, 0},
      {0x000e, 3, 3},   {15, 4, 4},       {16, 4, 1},       {0x8fffff, 0, 1}, {0xa01fff, 0, 3},
      {0xa02000, 0, 4}, {0xa00fff, 0, 2}, {0xaf0fff, 0, 2}, {0xa22082, 0, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_revision(c.rev, c.before), c.after) << std::hex << c.rev;
  }
}

class BoardIdentify : public ::testing::Test {
 protected:
  // A null pointer means that the file is not written, so the identification gets a path the
  // helper has not filled. Returns what was printed; the tests read the stored generation and
  // serial from the globals afterwards.
  std::string run(const std::string* cmdline, const std::string* cpuinfo) {
    if (cmdline) dir.write("cmdline", *cmdline);
    if (cpuinfo) dir.write("cpuinfo", *cpuinfo);
    testing::internal::CaptureStdout();
    board_identify_from(dir.file("cmdline").c_str(), dir.file("cpuinfo").c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  qvtest::TempDir dir;
};

// The serial has 16 digits, of which the low 32 bits, 0xDEADBEEF, are expected back.
const std::string kCpuinfo =
    "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n\n"
    "Hardware\t: BCM2835\nRevision\t: a22082\nSerial\t\t: 00000000deadbeef\nModel\t\t: Raspberry Pi 3\n";

TEST_F(BoardIdentify, CommandLineWithBothKeysSkipsCpuinfo) {
  const std::string cmdline =
      "coherent_pool=1M bcm2708.boardrev=0xa02082 bcm2708.serial=0x1a2b3c4d smsc95xx.macaddr=B8\n";
  // Both values differ from those on the command line, so reading this file by mistake would show
  // in the output.
  const std::string cpuinfo = "Hardware\t: BCM2835\nRevision\t: 0002\nSerial\t: 00000000ffff0000\n";
  EXPECT_EQ(run(&cmdline, &cpuinfo), "\nrpi board revision= 0xA02082 (pi 3) : cpu serial= 0x1A2B3C4D \n");
  EXPECT_EQ(g_app.board_generation.load(), 4);
  EXPECT_EQ(cpu_serial.load(), 0x1A2B3C4Du);
}

// The fallback replaces the revision as well as the serial: 0xa21041 alone would give generation
// 3, but the file's a22082 gives 4.
TEST_F(BoardIdentify, MissingSerialFallsBackToCpuinfo) {
  const std::string cmdline = "bcm2708.boardrev=0xa21041 console=tty1\n";
  EXPECT_EQ(run(&cmdline, &kCpuinfo), "\nrpi board revision= 0xA22082 (pi 3) : cpu serial= 0xDEADBEEF \n");
  EXPECT_EQ(g_app.board_generation.load(), 4);
  EXPECT_EQ(cpu_serial.load(), 0xDEADBEEFu);
}

// Revision 0x000e leaves the generation at 0, so even the serial present on the command line gives
// way to the one in cpuinfo.
TEST_F(BoardIdentify, GenerationZeroForcesCpuinfo) {
  const std::string cmdline = "bcm2708.boardrev=0x000e bcm2708.serial=0x12345678\n";
  EXPECT_EQ(run(&cmdline, &kCpuinfo), "\nrpi board revision= 0xA22082 (pi 3) : cpu serial= 0xDEADBEEF \n");
}

// Revision 0x10 sets generation 1, and the missing serial then leads to cpuinfo. Its 000f is below
// 16, so the generation stays 1 although the printed revision becomes 0xF.
TEST_F(BoardIdentify, SmallCpuinfoRevisionKeepsGeneration) {
  const std::string cmdline = "bcm2708.boardrev=0x10\n";
  const std::string cpuinfo = "Hardware\t: BCM2708\nRevision\t: 000f\nSerial\t\t: 0000000000000042\n";
  EXPECT_EQ(run(&cmdline, &cpuinfo), "\nrpi board revision= 0xF (pi 1+) : cpu serial= 0x42 \n");
  EXPECT_EQ(g_app.board_generation.load(), 1);
}

TEST_F(BoardIdentify, NothingFound) {
  EXPECT_EQ(run(nullptr, nullptr), "\nrpi board revision= 0x0 (pi 1) : cpu serial= 0xFFFFFFFF \n");
  EXPECT_EQ(g_app.board_generation.load(), 0);
  EXPECT_EQ(cpu_serial.load(), 0xFFFFFFFFu);
}

// Revision and Serial lines count only when a Hardware line is there too; the result equals that
// of NothingFound.
TEST_F(BoardIdentify, CpuinfoWithoutHardwareLine) {
  const std::string cpuinfo = "processor\t: 0\nRevision\t: a02082\nSerial\t: 1234\n";
  EXPECT_EQ(run(nullptr, &cpuinfo), "\nrpi board revision= 0x0 (pi 1) : cpu serial= 0xFFFFFFFF \n");
}

TEST_F(BoardIdentify, BinaryGarbageIsHarmless) {
  std::string junk(5000, '\0');
  // As 131 is odd, every 256 bytes in a row contain each byte value once, zeros and newlines
  // included.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131) & 0xFF);
  const std::string cpuinfo = "Hardware" + junk + "Revision: ";
  const std::string out = run(&junk, &cpuinfo);
  // Only the start of the line is checked, since the values after it depend on the junk. rfind
  // with position 0 matches at the beginning or not at all.
  EXPECT_EQ(out.rfind("\nrpi board revision= 0x", 0), 0u);
}

}  // namespace
