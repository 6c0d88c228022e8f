// The captures folder, its free names and the disk calls of the screenshot
// and recording writers.
#include "capture/capture_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/app_state.h"

namespace {

constexpr char kFolder[] = "captures";
// Names tried for one second before giving up: two files started within
// the same second (a recording split by a layout change) take "-2".
constexpr int kMaxSuffix = 99;

int64_t read_clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int open_real(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

}  // namespace

CaptureDisk real_capture_disk() {
  return {mkdir, open_real, write, ftruncate, fsync, close, unlink, read_clock_ns};
}

CaptureDisk g_capture_disk = real_capture_disk();

int create_capture_file(const char* prefix, const char* extension, int64_t wall_ns, CaptureFileName* name) {
  snprintf(name->shown, sizeof name->shown, "%s/", kFolder);
  // The start folder, not the working directory: nothing a thread does to
  // the latter moves the captures.
  if (start_dir[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  const char* sep = start_dir[strlen(start_dir) - 1] == '/' ? "" : "/";
  const int n = snprintf(name->path, sizeof name->path, "%s%s%s", start_dir, sep, kFolder);
  if (n < 0 || static_cast<size_t>(n) >= sizeof name->path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (g_capture_disk.make_dir(name->path, 0755) != 0 && errno != EEXIST) return -1;

  const time_t seconds = static_cast<time_t>(wall_ns / 1000000000);
  tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  for (int k = 1; k <= kMaxSuffix; ++k) {
    char suffix[8] = "";
    if (k > 1) snprintf(suffix, sizeof suffix, "-%d", k);
    snprintf(name->shown, sizeof name->shown, "%s/%s-%s%s.%s", kFolder, prefix, stamp, suffix, extension);
    const int m = snprintf(name->path, sizeof name->path, "%s%s%s", start_dir, sep, name->shown);
    if (m < 0 || static_cast<size_t>(m) >= sizeof name->path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // O_EXCL: a file of that name, or a link put in its place, is never
    // written over.
    const int fd = g_capture_disk.open_file(name->path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool write_capture_bytes(int fd, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = g_capture_disk.write_file(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;  // a write that stores nothing: no room
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
