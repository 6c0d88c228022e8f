// Shared pieces of the fuzz targets; see harness.h.
#include "tests/fuzz/harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvfuzz {

namespace {

// The memory file standard output goes to, opened on first use.
int stdout_file() {
  static const int fd = [] {
    fflush(stdout);
    const int mem = memfd_create("stdout", MFD_CLOEXEC);
    if (mem < 0 || dup2(mem, STDOUT_FILENO) < 0) {
      perror("fuzz harness: cannot catch standard output");
      abort();
    }
    return mem;
  }();
  return fd;
}

}  // namespace

void fail(const char* file, int line, const char* what) {
  fflush(stdout);
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  abort();
}

std::string take_stdout() {
  const int fd = stdout_file();
  fflush(stdout);
  std::string text;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end > 0) {
    text.resize(static_cast<size_t>(end));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = pread(fd, &text[got], text.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) abort();
  }
  return text;
}

MemFile::MemFile(const char* name) {
  fd_ = memfd_create(name, MFD_CLOEXEC);
  if (fd_ < 0) {
    perror("fuzz harness: memfd_create");
    abort();
  }
  snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
}

MemFile::~MemFile() { close(fd_); }

void MemFile::set(const void* bytes, size_t size) {
  if (ftruncate(fd_, 0) != 0) abort();
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd_, p + done, size - done, static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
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
