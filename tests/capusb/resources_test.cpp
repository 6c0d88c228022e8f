// The resource store: run-length unpacker boundaries, the viewer's table,
// the development images, and a round trip through the packer.
#include "capusb/resources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "include/capusb.h"
#include "tests/capusb/image_checks.h"
#include "tests/support/temp_dir.h"

// Checks the run-length unpacker on hand-made input, then the images the viewer's resource table
// unpacks to, and last the build's packer against the unpacker. The raw unpacker returns the
// number of bytes written, or -1 when the area is too small; the table functions return 0 for an
// unknown id and, where a capacity is given, for an area too small. The round trip writes its
// inputs to a temporary folder, packs them in one child process and unpacks the results here,
// which is where the environment declared on this line is passed on.
extern char** environ;

namespace {

// Literal bytes are stored XORed with this value and fill values are stored plain, so the cases
// below apply it to literals only.
constexpr uint8_t M = kResourceMask;

std::vector<uint8_t> repeat(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// Unpacks exactly the given bytes (a vector of that size, so a read past
// them shows under ASan) into an area with guard bytes behind `capacity`.
struct Unpacked {
  int32_t result;
  std::vector<uint8_t> out;
  bool guard_intact;
};

// The 16 guard bytes are real memory, so a write past the capacity shows up as a changed value. On
// a result of 0 or -1 the output stays empty.
Unpacked run(const std::vector<uint8_t>& packed, uint32_t capacity = 1024) {
  std::vector<uint8_t> area(capacity + 16, 0xEE);
  int32_t n = unpack_run_length(packed.data(), static_cast<uint32_t>(packed.size()), area.data(), capacity);
  Unpacked u{n, {}, true};
  for (size_t i = capacity; i < area.size(); ++i) u.guard_intact = u.guard_intact && area[i] == 0xEE;
  if (n > 0) u.out.assign(area.begin(), area.begin() + n);
  return u;
}

// A control byte from 0x80 up announces c - 0x7F literal bytes, so 0x80 gives 1 and 0xFF gives
// 128. One below 0x80 repeats the next byte c + 2 times, so 0x00 gives 2 and 0x7F gives 129.
// Packed data that ends inside a run is no error: 0x83 promises four literals, only two follow,
// and the result is what was complete before it.
TEST(Unpacker, RunBoundariesAndMask) {
  std::vector<uint8_t> literal128 = {0xFF};
  for (int i = 0; i < 128; ++i) literal128.push_back(static_cast<uint8_t>(i ^ M));
  std::vector<uint8_t> counting(128);
  for (int i = 0; i < 128; ++i) counting[static_cast<size_t>(i)] = static_cast<uint8_t>(i);

  struct Case {
    const char* name;
    std::vector<uint8_t> packed;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"literal 0x80 gives one byte", {0x80, 0x12 ^ M}, {0x12}},
      {"literal 0xFF gives 128 bytes", literal128, counting},
      {"fill 0x00 gives two bytes", {0x00, 0x34}, {0x34, 0x34}},
      {"fill 0x7F gives 129 bytes", {0x7F, 0x56}, repeat(129, 0x56)},
      {"fill value equal to the mask stays", {0x01, M}, repeat(3, M)},
      {"literal byte equal to the mask gives 0", {0x81, M, M}, {0, 0}},
      {"runs back to back", {0x80, 0x01 ^ M, 0x00, 0x02, 0x81, 0x03 ^ M, 0x04 ^ M}, {1, 2, 2, 3, 4}},
      {"nothing", {}, {}},
      // Runs that would reach past the packed bytes end the image.
      {"literal cut short", {0x80, 0x09 ^ M, 0x83, 1, 2}, {0x09}},
      {"literal control byte alone", {0x00, 0x07, 0xFF}, {7, 7}},
      {"fill without its value", {0x80, 0x05 ^ M, 0x7F}, {0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unpacked u = run(c.packed);
    EXPECT_EQ(u.result, static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(u.out, c.expected);
    EXPECT_TRUE(u.guard_intact);
  }
}

// A full area is a hard error, unlike packed data that ends early. A fill of 129 fits 129 bytes
// but not 128. In the literal case one byte is already written and 0x82 asks for three more, four
// in all for an area of three.
TEST(Unpacker, NeverWritesBeyondTheArea) {
  Unpacked fits = run({0x7F, 0x11}, 129);
  EXPECT_EQ(fits.result, 129);
  Unpacked over = run({0x7F, 0x11}, 128);
  EXPECT_EQ(over.result, -1);
  EXPECT_TRUE(over.guard_intact);
  Unpacked literal = run({0x80, 1, 0x82, 1, 2, 3}, 3);
  EXPECT_EQ(literal.result, -1);
  EXPECT_TRUE(literal.guard_intact);
}

TEST(ResourceTable, ViewerHoldsItsImagesAndNotTheLibrarysExtra) {
  // As large as the biggest image asked for here, 262144 bytes; CAPUSB_get_resource is given no
  // capacity and could not stop at a smaller one.
  std::vector<uint8_t> area(256 * 1024, 0xEE);
  for (uint32_t id : {0x400001u, 0x300004u, 0x200003u, 0u, 0xFFFFFFFFu}) {
    EXPECT_EQ(CAPUSB_get_resource(id, area.data()), 0) << std::hex << id;
    EXPECT_EQ(get_resource_into(id, area.data(), static_cast<uint32_t>(area.size())), 0);
  }
  EXPECT_EQ(area[0], 0xEE);
  for (uint32_t id : {0x200001u, 0x200002u, 0x300001u, 0x300002u, 0x300003u, 0x100002u}) {
    SCOPED_TRACE(id);
    uint32_t length = resource_unpacked_length(id);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(CAPUSB_get_resource(id, area.data()), static_cast<int32_t>(length));
    // An area one byte short gets nothing at all.
    std::vector<uint8_t> small(length - 1, 0xEE);
    // The length is compared before unpacking starts, so no partial image is left and the result
    // is 0, not the unpacker's -1.
    EXPECT_EQ(get_resource_into(id, small.data(), length - 1), 0);
    EXPECT_EQ(small[0], 0xEE);
  }
  EXPECT_EQ(resource_unpacked_length(0x100002), 262144u);
}

TEST(ResourceTable, FirmwareImagesAreRecordChainsThatStartTheCpu) {
  for (auto [id, packet] : {std::pair{0x200001u, 512}, std::pair{0x200002u, 1024}}) {
    SCOPED_TRACE(packet);
    std::vector<uint8_t> image(8192);
    int32_t n = get_resource_into(id, image.data(), 8192);
    ASSERT_GT(n, 12);
    image.resize(static_cast<size_t>(n));
    auto records = imagecheck::firmware_records(image);
    ASSERT_FALSE(records.empty());
    const auto& last = records.back();
    EXPECT_EQ(last.field, 0x8001);
    // 0xE600 is the FX2's CPU control register, and writing 0 there releases the CPU from reset.
    // This record has to come last, since the CPU would otherwise run before its code is fully
    // loaded.
    EXPECT_EQ(last.address, 0xE600);
    EXPECT_EQ(last.data, std::vector<uint8_t>{0x00});
#ifndef QV_BOARD_IMAGES
    // The development firmware names its packet size in its "QVFW" block.
    std::string text(image.begin(), image.end());
    size_t at = text.find("QVFW");
    ASSERT_NE(at, std::string::npos);
    // The packet size is stored low byte first: 512 is 00 02 and 1024 is 00 04.
    EXPECT_EQ(image[at + 5] | image[at + 6] << 8, packet);
#endif
  }
}

TEST(ResourceTable, BitFilesHaveTheXilinxLayout) {
  std::map<uint32_t, std::string> times;
  for (uint32_t id : {0x300001u, 0x300002u, 0x300003u}) {
    SCOPED_TRACE(id);
    std::vector<uint8_t> image(128 * 1024);
    int32_t n = get_resource_into(id, image.data(), static_cast<uint32_t>(image.size()));
    ASSERT_GT(n, 13);
    image.resize(static_cast<size_t>(n));
    auto fields = imagecheck::bit_fields(image);
    ASSERT_EQ(fields.size(), 5u);
    std::string part(fields['b'].begin(), fields['b'].end());
    EXPECT_EQ(part.rfind("3s", 0), 0u) << part;
    // Eight characters of time and the closing zero byte.
    EXPECT_EQ(fields['d'].size(), 9u);
    times[id] = std::string(fields['d'].begin(), fields['d'].end());
    const auto& config = fields['e'];
    ASSERT_GT(config.size(), 32u);
    // Dummy bytes, then the sync word.
    EXPECT_EQ(config[0], 0xFF);
#ifndef QV_BOARD_IMAGES
    // The length 11 takes in the zero byte that ends the field; a plain string literal would give
    // ten characters and never match.
    EXPECT_EQ(part, std::string("3s50atq144", 11));
    EXPECT_EQ(imagecheck::design_byte(config), static_cast<int>(id & 0xF));
#endif
  }
  // The two mode designs must be distinguishable by their build time.
  EXPECT_NE(times[0x300001], times[0x300003]);
}

// The packer of the build (tools/resource_packer) and the unpacker agree
// on random data with runs of every length.
TEST(PackerRoundTrip, RandomImages) {
  qvtest::TempDir dir;
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20261216);
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<std::string> argv = {QV_PYTHON, QV_RESOURCE_PACKER, "pack"};
  for (int i = 0; i < 60; ++i) {
    std::vector<uint8_t> data;
    // The first input is empty. The others aim at fewer than 3000 bytes but may end a little
    // longer, because the last run is added whole.
    size_t size = i == 0 ? 0 : rng() % 3000;
    while (data.size() < size) {
      // Every third input uses only three values, so neighbouring runs often merge into longer
      // ones.
      uint8_t v = static_cast<uint8_t>(rng() % (i % 3 == 0 ? 3 : 256));
      // Runs reach 299 bytes, beyond the 129 one fill can hold, which makes the packer split them.
      // A length of 0 adds nothing and the loop draws again.
      size_t run = rng() % 4 == 0 ? rng() % 300 : 1;
      data.insert(data.end(), run, v);
    }
    std::string in = dir.file("in" + std::to_string(i));
    dir.write("in" + std::to_string(i), std::string(data.begin(), data.end()));
    argv.push_back(in);
    argv.push_back(in + ".rle");
    inputs.push_back(data);
  }
  std::vector<char*> args;
  // The pointers refer to the strings inside argv, so they may be collected only once argv has
  // stopped growing.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  int status = 0;
  // The packed files are complete only when the child has ended, and its exit status is checked
  // before they are read.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    auto packed = imagecheck::read_file(dir.file("in" + std::to_string(i) + ".rle"));
    // One byte more than needed: the area is not empty for the empty input, and a surplus byte
    // shows as a wrong count.
    std::vector<uint8_t> out(inputs[i].size() + 1);
    int32_t n = unpack_run_length(packed.data(), static_cast<uint32_t>(packed.size()), out.data(),
                                  static_cast<uint32_t>(out.size()));
    ASSERT_EQ(n, static_cast<int32_t>(inputs[i].size()));
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, inputs[i]);
  }
}

}  // namespace
