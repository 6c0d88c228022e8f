// Hexadecimal numbers in the kernel's text files.
#include "core/parse_hex.h"

namespace {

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
  // Leading blanks are not skipped: text that starts with a space or a line end gives 0.
  if (*p <= 0x20) return 0;
  uint32_t value = 0;
  for (; *p > 0x20; ++p) {
    uint32_t digit;
    // Each digit moves the earlier ones up four bits: "1F" gives 1, then 0x1F, which is 31. Beyond
    // eight digits only the low 32 bits remain.
    if (is_hex_digit(*p, &digit)) value = (value << 4) | digit;
  }
  return value;
}
