// Shared pieces of the fuzz targets; see harness.h.
#include "tests/fuzz/harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The address sanitizer keeps freed memory out of use for a while to catch
// late uses of it. Its default quarantine of 256 MiB makes every parser
// target fault in fresh pages on each input (each fopen allocates a buffer),
// four times slower; a smaller one still holds thousands of inputs' frees.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace qvfuzz {

namespace {

// Standard output as a stream in memory: the parsers' lines and flushes
// cost no system call (the firmware load flushes after every dot).
struct Captured {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = nullptr;
};

Captured& captured() {
  static Captured c = [] {
    Captured init;
    fflush(stdout);
    init.stream = open_memstream(&init.text, &init.size);
    if (!init.stream) {
      perror("fuzz harness: cannot catch standard output");
      abort();
    }
    stdout = init.stream;
    return init;
  }();
  return c;
}

}  // namespace

void fail(const char* file, int line, const char* what) {
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  abort();
}

std::string take_stdout() {
  Captured& c = captured();
  fflush(c.stream);
  std::string text(c.text, c.size);
  // Writing starts over at the beginning; the next flush gives the size of
  // what was written since.
  if (c.size != 0 && fseeko(c.stream, 0, SEEK_SET) != 0) abort();
  return text;
}

MemFile::MemFile(const char* name) {
  // A tmpfs file by name: opening it costs a fifth less than opening a
  // memfd through /proc/self/fd, and the parser targets open one or two
  // files per input.
  snprintf(path_, sizeof path_, "/dev/shm/qv_fuzz_%.8s.XXXXXX", name);
  fd_ = mkostemp(path_, O_CLOEXEC);
  if (fd_ < 0) {
    perror("fuzz harness: cannot make a file in /dev/shm");
    abort();
  }
}

MemFile::~MemFile() {
  close(fd_);
  unlink(path_);
}

void MemFile::set(const void* bytes, size_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd_, p + done, size - done, static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  // Cut only what the old content had beyond the new (one call less).
  if (size < size_ && ftruncate(fd_, static_cast<off_t>(size)) != 0) abort();
  size_ = size;
}

std::unique_ptr<char[]> c_string(std::string_view text) {
  std::unique_ptr<char[]> s(new char[text.size() + 1]);
  memcpy(s.get(), text.data(), text.size());
  s[text.size()] = '\0';
  return s;
}

bool is_number_line(std::string_view text, std::string_view prefix, std::string_view digits,
                    size_t max_digits, std::string_view suffix) {
  if (text.size() < prefix.size() + suffix.size() + 1) return false;
  if (text.substr(0, prefix.size()) != prefix) return false;
  if (text.substr(text.size() - suffix.size()) != suffix) return false;
  const std::string_view number = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  if (number.empty() || number.size() > max_digits) return false;
  return number.find_first_not_of(digits) == std::string_view::npos;
}

}  // namespace qvfuzz
