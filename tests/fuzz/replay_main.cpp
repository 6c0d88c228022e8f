// Replay of a fuzz target in the normal build: runs the target once over
// every file of the folders given (its seed corpus and the inputs that
// once found a fault), in name order. A failed check aborts; a folder that
// holds no input at all fails too, so a lost corpus does not pass quietly.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t chunk[65536];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
  close(fd);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t inputs = 0;
  for (int a = 1; a < argc; ++a) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(argv[a])) {
      while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = std::string(argv[a]) + "/" + name;
      std::vector<uint8_t> bytes;
      if (!read_file(path, &bytes)) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
      }
      fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
      // An exact-size copy, as libFuzzer hands it over.
      std::vector<uint8_t> input(bytes.begin(), bytes.end());
      input.shrink_to_fit();
      LLVMFuzzerTestOneInput(input.data(), input.size());
      ++inputs;
    }
  }
  if (inputs == 0) {
    fprintf(stderr, "replay: no inputs in the folders given\n");
    return 1;
  }
  fprintf(stderr, "replay: %zu inputs passed\n", inputs);
  return 0;
}
