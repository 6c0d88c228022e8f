// Board identification. The revision decides the generation index (0..4)
// that selects which capture modes are offered; the serial keys the settings
// file. Missing files or keys are not errors: the values fall back and the
// board line is printed in any case.
#include "app/board_identify.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/app_state.h"

namespace {

constexpr size_t kTextBuffer = 4096;
constexpr uint32_t kNoSerial = 0xFFFFFFFF;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

// Reads at most 4095 bytes of the file into buf and terminates them. Returns
// false when the file cannot be opened.
bool read_text(const char* path, char* buf) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path, "re"));
  if (!file) return false;
  memset(buf, 0, kTextBuffer);
  const size_t n = fread(buf, 1, kTextBuffer - 1, file.get());
  buf[n] = '\0';
  return true;
}

bool is_hex_digit(unsigned char c, uint32_t* digit) {
  if (c >= '0' && c <= '9') {
    *digit = c - '0';
  } else if (c >= 'A' && c <= 'F') {
    *digit = c - 'A' + 10;
  } else if (c >= 'a' && c <= 'f') {
    *digit = c - 'a' + 10;
  } else {
    return false;
  }
  return true;
}

// The text as read from a file: up to its first NUL, at most 4095 bytes.
void copy_text(const char* text, char* buf) {
  const size_t n = strnlen(text, kTextBuffer - 1);
  memcpy(buf, text, n);
  buf[n] = '\0';
}

}  // namespace

uint32_t parse_hex(const char* text, bool skip_to_x) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  if (skip_to_x) {
    if (*p == '\0') return 0;
    if (*p == 'x' || *p == 'X') {
      ++p;
    } else {
      ++p;
      while (*p != '\0' && *p != 'x' && *p != 'X') ++p;
      if (*p == '\0') return 0;
      ++p;
    }
  }
  if (*p <= 0x20) return 0;
  uint32_t value = 0;
  for (; *p > 0x20; ++p) {
    uint32_t digit;
    if (is_hex_digit(*p, &digit)) value = (value << 4) | digit;
  }
  return value;
}

int32_t classify_revision(uint32_t rev, int32_t generation) {
  if (rev > 15) generation = rev < 0x900000 ? 1 : 2;
  const uint32_t r = rev & ~0xF0000u;
  if (r > 0xA00FFF) generation = r <= 0xA01FFF ? 3 : 4;
  return generation;
}

const char* model_name(int32_t generation) {
  static const char* const kNames[] = {"1", "1+", "zero", "2", "3"};
  if (generation < 0 || generation > 4) return "?";
  return kNames[generation];
}

void board_identify_text(const char* cmdline, const char* cpuinfo) {
  char buf[kTextBuffer];
  uint32_t rev = 0;
  int32_t generation = 0;
  uint32_t serial = kNoSerial;
  bool need_cpuinfo = true;

  if (cmdline != nullptr) {
    copy_text(cmdline, buf);
    if (const char* at = strstr(buf, "boardrev=")) {
      rev = parse_hex(at + strlen("boardrev="), true);
      generation = classify_revision(rev, 0);
    }
    if (const char* at = strstr(buf, "serial=")) serial = parse_hex(at + strlen("serial="), true);
    need_cpuinfo = !(serial != kNoSerial && generation != 0);
  }

  if (need_cpuinfo && cpuinfo != nullptr) {
    copy_text(cpuinfo, buf);
    if (const char* hw = strstr(buf, "Hardware")) {
      if (const char* key = strstr(hw, "Revision")) {
        if (const char* colon = strstr(key, ": ")) {
          rev = parse_hex(colon + 2, false);
          generation = classify_revision(rev, generation);
        }
      }
      if (const char* key = strstr(hw, "Serial")) {
        if (const char* colon = strstr(key, ": ")) serial = parse_hex(colon + 2, false);
      }
    }
  }

  printf("\nrpi board revision= 0x%X (pi %s) : ", rev, model_name(generation));
  printf("cpu serial= 0x%X \n", serial);
  g_app.board_generation = generation;
  cpu_serial = serial;
}

void board_identify_from(const char* cmdline_path, const char* cpuinfo_path) {
  char cmdline[kTextBuffer];
  char cpuinfo[kTextBuffer];
  const bool have_cmdline = read_text(cmdline_path, cmdline);
  const bool have_cpuinfo = read_text(cpuinfo_path, cpuinfo);
  board_identify_text(have_cmdline ? cmdline : nullptr, have_cpuinfo ? cpuinfo : nullptr);
}

void board_identify() { board_identify_from("/proc/cmdline", "/proc/cpuinfo"); }
