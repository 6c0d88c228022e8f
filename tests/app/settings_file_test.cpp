// The settings file: which files are accepted, what loading applies, when a
// save writes, the byte layout of a written file and values out of range.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/settings_file.h"
#include "controls/gpio.h"
#include "controls/menu.h"
#include "display/layout.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kSerial = 0x1234ABCD;

std::string le_words(const std::vector<uint32_t>& words) {
  std::string bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(w >> (8 * i)));
  }
  return bytes;
}

std::string file_image(uint32_t marker, uint32_t serial, const std::vector<uint32_t>& entries) {
  std::vector<uint32_t> words{marker, 0, 4, serial};
  words.insert(words.end(), entries.begin(), entries.end());
  words.resize(16, 0);
  return le_words(words);
}

// Entries that differ from the built-in 1, 0, 0, 1, 0, 2, 0, 1 in every place.
const std::vector<uint32_t> kOther{2, 3, 1, 0, 1, 0, 1, 2};

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    cpu_serial = kSerial;
    g_app.board_generation = 4;
    for (int i = 0; i < 9; ++i) menu_settings[i] = kMenuDefaults[i];
    snprintf(start_dir, kStartDirSize, "%s", dir_.path().c_str());
  }
  void TearDown() override { start_dir[0] = '\0'; }

  std::string path() const { return dir_.file(kSettingsFileName); }
  std::string read_back() const {
    std::ifstream in(path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<int32_t> entries() const {
    std::vector<int32_t> e;
    for (int i = 0; i < 8; ++i) e.push_back(menu_settings[i].load());
    return e;
  }
  void expect_applied(const std::vector<int32_t>& e) const {
    EXPECT_EQ(get_screen_layout(), e[0]);
    EXPECT_EQ(get_orientation(), e[1]);
    EXPECT_EQ(get_integer_scale_menu_value(), e[2]);
    EXPECT_EQ(g_app.high_frame_rate.load(), e[3]);
    EXPECT_EQ(g_app.show_fps.load(), e[4]);
    EXPECT_EQ(get_filter_mode(), e[5]);
    EXPECT_EQ(colour_mode.load(), e[6] ? 3 : 1);
    EXPECT_EQ(audio_output.load(), e[7]);
  }
  // Pushes the file's time stamp into the past, so a rewrite shows.
  void age_file() const {
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
  }
  time_t mtime() const {
    struct stat st {};
    stat(path().c_str(), &st);
    return st.st_mtim.tv_sec;
  }

  qvtest::TempDir dir_;
};

const std::vector<int32_t> kBuiltIn{1, 0, 0, 1, 0, 2, 0, 1};
const std::vector<int32_t> kOtherSigned{2, 3, 1, 0, 1, 0, 1, 2};

struct LoadCase {
  const char* name;
  std::string image;  // empty: no file
  uint32_t serial;
  bool accepted;
};

const LoadCase kLoadCases[] = {
    {"valid", file_image(100, kSerial, kOther), kSerial, true},
    {"missing", "", kSerial, false},
    {"short", file_image(100, kSerial, kOther).substr(0, 63), kSerial, false},
    {"empty", std::string(), kSerial, false},
    {"wrong_marker", file_image(101, kSerial, kOther), kSerial, false},
    {"other_serial", file_image(100, kSerial + 1, kOther), kSerial, false},
    {"no_serial_both_times", file_image(100, 0xFFFFFFFF, kOther), 0xFFFFFFFF, true},
    {"longer_file_uses_first_64", file_image(100, kSerial, kOther) + "trailing", kSerial, true},
};

class SettingsLoad : public SettingsFile, public testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoad, AcceptsOnlyAWholeFileOfThisPi) {
  const LoadCase& c = GetParam();
  cpu_serial = c.serial;
  if (!c.image.empty() || std::string(c.name) == "empty") dir_.write(kSettingsFileName, c.image);
  settings_load(true);
  const std::vector<int32_t> want = c.accepted ? kOtherSigned : kBuiltIn;
  EXPECT_EQ(entries(), want);
  expect_applied(want);
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsLoad, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& p) { return p.param.name; });

TEST_F(SettingsFile, RejectedFileKeepsThePreviousRunsValues) {
  for (int i = 0; i < 8; ++i) menu_settings[i] = kOtherSigned[i];
  dir_.write(kSettingsFileName, file_image(7, kSerial, {0, 0, 0, 0, 0, 0, 0, 0}));
  settings_load(true);
  EXPECT_EQ(entries(), kOtherSigned);
}

TEST_F(SettingsFile, OldBoardsRunThirtyFramesInRgb565ButKeepTheEntries) {
  g_app.board_generation = 2;
  dir_.write(kSettingsFileName, file_image(100, kSerial, {1, 0, 0, 1, 0, 2, 1, 1}));
  settings_load(true);
  EXPECT_EQ(menu_settings[3].load(), 1);
  EXPECT_EQ(menu_settings[6].load(), 1);
  EXPECT_EQ(g_app.high_frame_rate.load(), 0);
  EXPECT_EQ(colour_mode.load(), 1);
  // The next save stores the live values.
  settings_save();
  const std::string saved = read_back();
  ASSERT_EQ(saved.size(), 64u);
  EXPECT_EQ(saved.substr(16, 32), le_words({1, 0, 0, 0, 0, 2, 0, 1}));
}

TEST_F(SettingsFile, OutOfRangeValuesFallBackToTheBuiltInValue) {
  // Item 0 at 4, item 1 negative, item 7 at 3 (no such audio output); the
  // others in range are kept.
  dir_.write(kSettingsFileName, file_image(100, kSerial, {4, 0xFFFFFFFF, 1, 0, 1, 3, 1, 3}));
  settings_load(true);
  const std::vector<int32_t> want{1, 0, 1, 0, 1, 2, 1, 1};
  EXPECT_EQ(entries(), want);
  expect_applied(want);
}

TEST_F(SettingsFile, AllButtonsHeldAtStartSkipsTheFile) {
  dir_.write(kSettingsFileName, file_image(100, kSerial, kOther));
  const std::string block = dir_.file("gpio");
  {
    std::ofstream out(block, std::ios::binary);
    out << std::string(kGpioBlockBytes, '\0');  // every line low
  }
  g_button_pins = ButtonPins{19, 9, 27, 3};
  ASSERT_EQ(gpio_setup_at(block.c_str(), 0, [](void*) {}, nullptr), 1);
  settings_load(read_buttons() != -1);
  gpio_release();
  EXPECT_EQ(entries(), kBuiltIn);
  // Without a change nothing is written; the next save of a change replaces
  // the file with the built-in values plus that change.
  settings_save();
  EXPECT_EQ(read_back(), file_image(100, kSerial, kOther));
  set_orientation(2);
  settings_save();
  EXPECT_EQ(read_back().substr(16, 32), le_words({1, 2, 0, 1, 0, 2, 0, 1}));
  set_orientation(0);
}

TEST_F(SettingsFile, SaveWritesOnlyOnChangeWithTheExactLayout) {
  g_app.board_generation = 3;
  dir_.write(kSettingsFileName, file_image(100, kSerial, kOther));
  settings_load(true);
  age_file();
  settings_save();
  EXPECT_EQ(mtime(), 1000000000) << "no change, no write";

  set_filter_mode(1);
  g_app.show_fps = 0;
  // A save after another thread changed the working directory still lands
  // in the start-up folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path("/");
  settings_save();
  std::filesystem::current_path(cwd);
  EXPECT_NE(mtime(), 1000000000);
  EXPECT_EQ(read_back(), le_words({100, 0, 3, kSerial, 2, 3, 1, 0, 0, 1, 1, 2, 0, 0, 0, 0}));
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only the settings file is left in the folder: no temporary file.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);

  // Saving the same values again writes nothing.
  age_file();
  settings_save();
  EXPECT_EQ(mtime(), 1000000000);
}

TEST_F(SettingsFile, AFailedSaveIsTriedAgainAtTheNextSave) {
  settings_load(true);
  const std::string folder = dir_.file("later");
  snprintf(start_dir, kStartDirSize, "%s", folder.c_str());
  set_orientation(3);
  settings_save();  // the folder does not exist yet
  std::filesystem::create_directory(folder);
  settings_save();  // nothing changed since, but nothing was stored either
  std::ifstream in(folder + "/" + kSettingsFileName, std::ios::binary);
  const std::string saved(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(saved.size(), 64u);
  EXPECT_EQ(saved.substr(20, 4), le_words({3}));
  set_orientation(0);
}

TEST_F(SettingsFile, UnknownStartFolderReadsAndWritesNothing) {
  dir_.write(kSettingsFileName, file_image(100, kSerial, kOther));
  start_dir[0] = '\0';
  settings_load(true);
  EXPECT_EQ(entries(), kBuiltIn);
}

}  // namespace
