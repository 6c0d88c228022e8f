// The services record with the real clock and sleep and empty upward entries.
#include "core/services.h"

#include <cerrno>

int64_t real_clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

void real_sleep_ns(int64_t duration_ns) {
  if (duration_ns <= 0) return;
  timespec left = timespec_of_ns(duration_ns);
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

Services g_services{{real_clock_ns}, {real_sleep_ns}, {nullptr}, {nullptr}, {nullptr}, {nullptr}, {nullptr}};
