// The notice of a viewer built with the development images: one line on
// standard error naming them, nothing from a viewer built with the board's
// own, and nothing of it on standard output (the console lines scripts read).
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/development_images.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

std::string notice_of(const char* ids) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  development_images_notice(out, ids);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DevelopmentImages, NoticeNamesTheImagesOnOneLine) {
  struct Case {
    const char* ids;
    bool said;
  } cases[] = {{"200001 200002 300001 300003", true}, {"200002", true}, {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    const std::string text = notice_of(c.ids);
    const std::string name = c.ids == nullptr ? "(null)" : c.ids;
    if (!c.said) {
      EXPECT_EQ(text, "") << name;
      continue;
    }
    EXPECT_EQ(count(text, "\n"), 1u) << text;
    EXPECT_EQ(text.back(), '\n') << text;
    EXPECT_NE(text.find(std::string("(") + c.ids + ")"), std::string::npos) << text;
    EXPECT_NE(text.find("development images for the simulated board"), std::string::npos) << text;
    EXPECT_NE(text.find("QV_BOARD_IMAGES_DIR"), std::string::npos) << text;
  }
}

// The built viewer, with its streams apart: the notice is on standard error
// once when this build carries development images, and never on standard
// output.
TEST(DevelopmentImages, ViewerSaysItOnceOnStandardError) {
  qvtest::TempDir dir;
  std::string command = "timeout -k 5 30 ";
  if (const char* emulator = std::getenv("QV_TEST_EMULATOR")) command += std::string(emulator) + " ";
  command += "'" + qvtest::build_dir() + "/rpi_quillon_view' '-?' </dev/null >'" + dir.file("out") + "' 2>'" +
             dir.file("err") + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << command;
  ASSERT_EQ(WEXITSTATUS(status), 0) << command;
  const std::string out = read_file(dir.file("out"));
  const std::string err = read_file(dir.file("err"));
  EXPECT_NE(out.find("-btntype2"), std::string::npos) << out;  // the help did print
  EXPECT_EQ(out.find("development images"), std::string::npos) << out;
  const std::string expected = notice_of(QV_DEVELOPMENT_IMAGES);
  if (expected.empty()) {
    EXPECT_EQ(err.find("development images"), std::string::npos) << err;
  } else {
    EXPECT_EQ(count(err, expected), 1u) << err;
  }
}

}  // namespace
