// The library's resource table: the extra image instead of the graphics
// image, and the shared images unpacking to their sources.
#include <gtest/gtest.h>

#include "capusb/resources.h"
#include "include/capusb.h"
#include "tests/capusb/image_checks.h"

namespace {

// Unpacks entries of the library's resource table by id and compares them with the image files
// they were built from. CAPUSB_get_resource returns the unpacked length, to which the area is then
// cut, or 0 for an id the table lacks, leaving the area untouched. The comparisons with the
// development images are skipped when the board's own images are built in.
TEST(LibraryResourceTable, HoldsTheIdleDesignAndNoGraphicsImage) {
  std::vector<uint8_t> area(256 * 1024, 0xEE);
  EXPECT_EQ(CAPUSB_get_resource(0x100002, area.data()), 0);
  EXPECT_EQ(area[0], 0xEE);

  int32_t n = CAPUSB_get_resource(0x400001, area.data());
  ASSERT_GT(n, 0);
  area.resize(static_cast<size_t>(n));
#ifdef QV_BOARD_IMAGES
  GTEST_SKIP() << "built with the board's own images";
#endif
  EXPECT_EQ(area, imagecheck::read_file(QV_DEV_IMAGES "/fpga_idle.bit"));
  EXPECT_EQ(imagecheck::design_byte(imagecheck::bit_fields(area)['e']), 0);
}

TEST(LibraryResourceTable, SharedImagesMatchTheirSources) {
#ifdef QV_BOARD_IMAGES
  GTEST_SKIP() << "built with the board's own images";
#endif
  const std::pair<uint32_t, const char*> shared[] = {{0x200001, "fx2_fw_512.fw"},
                                                     {0x200002, "fx2_fw_1024.fw"},
                                                     {0x300001, "fpga_mode1.bit"},
                                                     {0x300002, "fpga_test_pattern.bit"},
                                                     {0x300003, "fpga_mode3.bit"}};
  for (auto [id, file] : shared) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> area(128 * 1024);
    int32_t n = CAPUSB_get_resource(id, area.data());
    // The call gets no capacity, so the area has to be large enough beforehand; cutting it to the
    // returned length makes the comparison cover the size as well.
    area.resize(static_cast<size_t>(n));
    EXPECT_EQ(area, imagecheck::read_file(std::string(QV_DEV_IMAGES "/") + file));
  }
}

}  // namespace
