// Writes the fuzz target's seed corpus into a folder: synthesized streams of
// every format, clean and with each kind of damage, as fuzz inputs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decode_fuzz_input.h"
#include "sim/stream_synth.h"

namespace {

bool write_seed(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the buffer, so the loop continues from what was accepted. An
    // error or a zero result ends it, and the final size comparison reports the failure.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: decode_fuzz_corpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int formats[][2] = {{1, 2}, {1, 4}, {1, 14}, {3, 2}, {3, 4}};
  using sim::FaultKind;
  const sim::Fault faults[] = {
      {},
      {FaultKind::drop_bytes, 100000, 10},
      {FaultKind::insert_bytes, 70001, 6, 0, 0, 0x33},
      {FaultKind::flip_marker_bit, 0, 0, 80, 20},
      {FaultKind::odd_shift},
      {FaultKind::truncate_frame, 0, 150000},
      {FaultKind::garbage_before, 0, 3000},
  };
  int written = 0;
  for (const auto& fm : formats) {
    // Restarts for each format, so all five get the same seven variants, 35 seeds in total; mode,
    // code and variant keep the file names distinct.
    int variant = 0;
    for (const sim::Fault& fault : faults) {
      sim::SynthConfig cfg;
      cfg.mode = fm[0];
      cfg.code = fm[1];
      cfg.lower_bit31 = variant % 2 == 0;
      cfg.combined_401 = variant % 2 == 0;
      cfg.first_count = static_cast<uint32_t>(variant * 97);
      sim::StreamSynth synth(cfg);
      // These four bytes are the header that the fuzz target decodes. Odd variants put a nonzero
      // lead in the upper five bits of the third byte: variant 3 gives 7 | 32 = 39, a lead of 4.
      // Bit 7 of the last byte asks for a reset half way and is set for variants 3 to 6, since 4 *
      // 41 = 164 already exceeds 127.
      std::vector<uint8_t> seed = {qvfuzz::header_byte0(fm[0], fm[1]),
                                   static_cast<uint8_t>(variant % 6 + (variant % 3 == 0 ? 0x80 : 0)),
                                   static_cast<uint8_t>((4 + variant % 4) | (variant % 2 ? (1 + variant) << 3 : 0)),
                                   static_cast<uint8_t>(variant * 41 + (variant == 3 ? 0x80 : 0))};
      synth.append_frame(seed);
      // Queued after one frame has been written, so every seed begins with an undamaged frame.
      synth.queue_fault(fault);
      synth.append_frame(seed);
      synth.append_frame(seed);
      char name[64];
      snprintf(name, sizeof name, "/seed-m%d-c%d-%d", fm[0], fm[1], variant);
      if (!write_seed(dir + name, seed)) {
        fprintf(stderr, "decode_fuzz_corpus: cannot write %s%s\n", dir.c_str(), name);
        return 1;
      }
      ++written;
      ++variant;
    }
  }
  printf("%d seeds\n", written);
  return 0;
}
