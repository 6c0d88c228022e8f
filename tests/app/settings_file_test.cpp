// The settings file: which files are accepted, what loading applies, when a
// save writes, the byte layout of a written file, values out of range, files
// that are no regular file, and saves that fail.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings_file.h"
#include "controls/gpio.h"
#include "controls/menu.h"
#include "core/app_state.h"
#include "core/display_settings.h"
#include "core/options.h"
#include "core/run_flags.h"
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
  ASSERT_EQ(gpio_setup_at(
                block.c_str(), 0, [](void*) {}, nullptr),
            1);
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

// Something that is no regular file in the settings file's place: loading
// ignores it like a missing file, at once. `release` ends a blocked open or
// read (so a failing run still ends).
struct SpecialFile {
  const char* name;
  std::function<void(const qvtest::TempDir&, int*)> make;  // sets *held
  std::function<void(const qvtest::TempDir&, int*)> release;
};

void PrintTo(const SpecialFile& c, std::ostream* os) { *os << c.name; }

std::string settings_in(const qvtest::TempDir& dir) { return dir.file(kSettingsFileName); }

void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << strerror(errno); }

// A writer that comes and goes: a reader blocked in open gets through and
// then reads end of file.
void pass_fifo(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

const SpecialFile kSpecialFiles[] = {
    {"fifo", [](const qvtest::TempDir& d, int*) { make_fifo(settings_in(d)); },
     [](const qvtest::TempDir& d, int*) { pass_fifo(settings_in(d)); }},
    {"link_to_fifo",
     [](const qvtest::TempDir& d, int*) {
       make_fifo(d.file("pipe"));
       ASSERT_EQ(symlink(d.file("pipe").c_str(), settings_in(d).c_str()), 0);
     },
     [](const qvtest::TempDir& d, int*) { pass_fifo(d.file("pipe")); }},
    {"link_to_terminal",
     [](const qvtest::TempDir& d, int* held) {
       // The terminal side of a pseudo-terminal whose other side never types.
       *held = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
       ASSERT_GE(*held, 0);
       ASSERT_EQ(grantpt(*held), 0);
       ASSERT_EQ(unlockpt(*held), 0);
       ASSERT_EQ(symlink(ptsname(*held), settings_in(d).c_str()), 0);
     },
     [](const qvtest::TempDir&, int* held) {
       // A read on the terminal side ends once the other side is gone.
       if (*held >= 0) close(*held);
       *held = -1;
     }},
};

class SettingsSpecialFile : public SettingsFile, public testing::WithParamInterface<SpecialFile> {};

TEST_P(SettingsSpecialFile, IsIgnoredWithoutBlocking) {
  const SpecialFile& c = GetParam();
  int held = -1;
  c.make(dir_, &held);
  if (HasFatalFailure()) return;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread loader([&done] {
    settings_load(true);
    done.set_value();
  });
  // Generous: the load returns in microseconds unless it blocks.
  const bool returned = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) c.release(dir_, &held);
  loader.join();
  if (held >= 0) close(held);
  EXPECT_TRUE(returned) << "the load blocked on the " << c.name;
  EXPECT_EQ(entries(), kBuiltIn);
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsSpecialFile, testing::ValuesIn(kSpecialFiles),
                         [](const testing::TestParamInfo<SpecialFile>& p) { return p.param.name; });

TEST_F(SettingsFile, ALinkToARegularFileIsStillRead) {
  dir_.write("elsewhere.sav", file_image(100, kSerial, kOther));
  ASSERT_EQ(symlink(dir_.file("elsewhere.sav").c_str(), path().c_str()), 0);
  settings_load(true);
  EXPECT_EQ(entries(), kOtherSigned);
}

// A save that cannot be stored says why in one line, and the menu goes on as
// after any save (the values are tried again at the next save).
TEST_F(SettingsFile, AFailedSaveSaysWhyInOneLine) {
  struct Case {
    const char* name;
    std::string folder;  // start_dir for the save
    std::string reason;  // the text the line ends with
  };
  // A folder nobody may write to: a read-only folder of our own, or, when
  // the test runs as root (which writes anyway), the kernel's /sys.
  const std::string read_only = dir_.file("read_only");
  std::filesystem::create_directory(read_only);
  chmod(read_only.c_str(), 0555);
  std::string unwritable = read_only;
  const int probe = open((read_only + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (probe >= 0) {
    close(probe);
    unlink((read_only + "/probe").c_str());
    unwritable = "/sys";
  }
  const int refused = open((unwritable + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const int refused_errno = errno;
  ASSERT_LT(refused, 0) << unwritable << " is writable";

  std::filesystem::create_directories(dir_.file("taken/") + kSettingsFileName);
  const std::string long_name = dir_.file(std::string(300, 'n'));

  const Case cases[] = {
      {"read_only_folder", unwritable, strerror(refused_errno)},
      {"directory_in_the_files_place", dir_.file("taken"), strerror(EISDIR)},
      {"name_too_long", long_name, strerror(ENAMETOOLONG)},
      {"start_folder_unknown", "", "start folder unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 9; ++i) menu_settings[i] = kMenuDefaults[i];
    settings_load(false);
    set_orientation(2);  // a change, so the save writes
    snprintf(start_dir, kStartDirSize, "%s", c.folder.c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    settings_save();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    const std::string where = c.folder.empty() ? std::string() : " to " + c.folder + "/" + kSettingsFileName;
    EXPECT_EQ(err, "ERR: settings not saved" + where + ": " + c.reason + "\n");
  }
  chmod(read_only.c_str(), 0755);
  set_orientation(0);
}

TEST_F(SettingsFile, UnknownStartFolderReadsAndWritesNothing) {
  dir_.write(kSettingsFileName, file_image(100, kSerial, kOther));
  start_dir[0] = '\0';
  settings_load(true);
  EXPECT_EQ(entries(), kBuiltIn);
}

}  // namespace
