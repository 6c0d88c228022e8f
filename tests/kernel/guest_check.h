// The kernel lane's guest programs report each check as an "ok - " or
// "FAIL - " line on the console's stderr (never into a capture window) and
// count them for their closing line.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace guest {

inline int g_passed = 0;
inline int g_failed = 0;

inline void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void say(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  dprintf(2, "%s\n", line);
}

inline bool check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) {
    ++g_passed;
    say("ok - %s", what);
  } else {
    ++g_failed;
    say("FAIL - %s%s%s", what, detail.empty() ? "" : ": ", detail.c_str());
  }
  return ok;
}

}  // namespace guest
