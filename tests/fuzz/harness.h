// Shared by the fuzz targets: a check that stops the run with the failed
// condition, standard output caught per input so a target can check every
// line a parser printed, small files in memory for the parsers that only
// take a path, and input copies of exact size so a read past their end
// trips the address sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Poisoning where the address sanitizer runs, nothing elsewhere.
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace qvfuzz {

// Prints where and what failed, then aborts: libFuzzer keeps the input as a
// crash, and the replay test of the normal build fails.
[[noreturn]] void fail(const char* file, int line, const char* what);

#define QV_FUZZ_CHECK(cond) ((cond) ? (void)0 : ::qvfuzz::fail(__FILE__, __LINE__, #cond))

// Standard output goes to a stream in memory from the first call on; each
// call returns what was printed since the previous one and forgets it.
std::string take_stdout();

// A file in memory (in /dev/shm) that path-taking parsers open like any
// file. It lives as long as the object.
class MemFile {
 public:
  explicit MemFile(const char* name);
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the whole content.
  void set(const void* bytes, size_t size);
  void set(std::string_view text) { set(text.data(), text.size()); }
  const char* path() const { return path_; }

 private:
  int fd_ = -1;
  size_t size_ = 0;
  char path_[40] = {};
};

// A zero-terminated copy in an allocation of exactly size + 1 bytes.
std::unique_ptr<char[]> c_string(std::string_view text);

// Splits text into lines at '\n'; f(line) is called for each whole line
// (without its '\n') and returns false to stop. Returns false when f did or
// when text does not end with '\n' (a line left unfinished).
template <class F>
bool for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    if (!f(text.substr(0, end))) return false;
    text.remove_prefix(end + 1);
  }
  return true;
}

// True when text is prefix followed by at least one and at most max_digits
// characters of `digits` and then suffix.
bool is_number_line(std::string_view text, std::string_view prefix, std::string_view digits,
                    size_t max_digits, std::string_view suffix);

}  // namespace qvfuzz
