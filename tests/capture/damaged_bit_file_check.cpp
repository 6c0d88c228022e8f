// The capture loop with a damaged capture-mode bit file: its data field
// claims 1000 bytes more than the image holds. The loop configures from the
// image the unpacker produced, bounded by its length, so the FPGA set-up
// fails before anything is sent instead of shipping the zeros that follow
// the image in the 128 KiB bit-file area.
//
// This program carries a resource table of its own, defined here: the
// linker then takes no table from the qv_capusb archive, so the capture loop
// unpacks this damaged image as its mode 1 bit file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_loop.h"
#include "capture/decoder.h"
#include "capusb/resources.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
#include "core/services.h"
#include "include/capusb.h"
#include "sim/simulated_board.h"
#include "tests/capture/capture_loop_start.h"
#include "tests/capusb/bit_file.h"

namespace {

std::vector<uint8_t> damaged_mode1_bit_file() {
  std::vector<uint8_t> image = bitfile::header();
  bitfile::add_field(image, 'a', "qv_capture_mode1.ncd");
  bitfile::add_field(image, 'd', "05:05:05");
  const std::vector<uint8_t> data = bitfile::design_data(1, 300);
  bitfile::add_data(image, data, static_cast<int64_t>(data.size()) + 1000);
  return image;
}

// Literal runs only: control byte 0x80 | (n - 1), then n bytes XOR the mask.
std::vector<uint8_t> pack(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> packed;
  for (size_t at = 0; at < image.size(); at += 128) {
    const size_t n = std::min<size_t>(128, image.size() - at);
    packed.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
    for (size_t i = 0; i < n; ++i) packed.push_back(image[at + i] ^ kResourceMask);
  }
  return packed;
}

const std::vector<uint8_t> g_image = damaged_mode1_bit_file();
const std::vector<uint8_t> g_packed = pack(g_image);

}  // namespace

const ResourceEntry kResourceTable[] = {
    {kResourceFpgaMode1, g_packed.data(), static_cast<uint32_t>(g_packed.size()),
     static_cast<uint32_t>(g_image.size())},
};
const size_t kResourceCount = 1;

namespace {

using namespace std::chrono_literals;

TEST(DamagedBitFile, DataFieldPastTheUnpackedImageFailsTheSetUpBeforeTheFpgaIsTouched) {
  sim::SimulatedBoardOptions options;
  options.start_running = true;
  options.frames_per_second = 0;
  sim::SimulatedBoard board(options);
  qvtest::set_capture_loop_start_state();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::atomic<int> result{-1};
  std::thread loop([&] { result = capture_loop(); });
  // The loop ends by itself after a failed set-up. Had it gone on to stream,
  // stop it as main would, so the test ends either way.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (result.load() == -1 && g_app.capture_running.load() == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  const bool streamed = result.load() == -1;
  if (streamed) {
    g_app.capture_running = 0;
    CAPUSB_fifo_stop();
    CAPUSB_close();
  }
  loop.join();
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  g_services.sleep_ns = real_sleep_ns;

  EXPECT_FALSE(streamed) << out;
  EXPECT_EQ(result.load(), 1);
  EXPECT_NE(out.find("ERR: spartan3a initial error.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("configuration"), std::string::npos) << out;
  const sim::FirmwareModel::Observed seen = board.firmware().observed();
  EXPECT_EQ(seen.bulk_writes, 8u) << "the EEPROM record's eight reads, nothing for the FPGA";
  EXPECT_EQ(seen.config_bytes, 0u);
  EXPECT_EQ(seen.configurations, 0u);
  EXPECT_EQ(g_app.render_running.load(), 0);
  EXPECT_EQ(CAPUSB_get_current_device(), 0);
}

}  // namespace
