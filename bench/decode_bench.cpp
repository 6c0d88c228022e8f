// Speed of the frame decoder and the extraction routines against memcpy
// baselines measured in the same run:
//   decode/<mode>_<code>          synced whole frames in 16384-byte buffers
//   memcpy/16384                  the same buffers copied into a 4 MiB ring
//   extract/<routine>/<orientation>  one picture per iteration
//   memcpy/<bytes>                one picture's output bytes copied from the
//                                 frame's place in the ring into a picture
//                                 buffer (the memory an extraction touches)
//   memcpy_hot/<bytes>            the same count copied between two private
//                                 buffers (kept for comparison)
//   copy_loop/<bytes>             memcpy/<bytes> done by a loop of 16-byte
//                                 vector loads and stores, as a kernel does
//                                 (the C library's memcpy of this size uses
//                                 the string-copy instruction where the
//                                 machine has a fast one, which writes whole
//                                 cache lines without reading them first)
// Targets: decode at 0.8 of the memcpy/16384 rate or better; each
// extraction within twice the time of the memcpy of its output bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/decoder.h"
#include "capture/extract.h"
#include "core/display_settings.h"
#include "core/services.h"
#include "display/layout.h"
#include "sim/stream_synth.h"

namespace {

constexpr uint32_t kBuffer = 16384;

void no_sleep(int64_t) {}
uint64_t g_frames_found = 0;
void count_frame(void*) { ++g_frames_found; }

// An even number of whole frames, so the stream repeats seamlessly (code 4
// keeps alternating upper and lower).
std::vector<uint8_t> synced_stream(int mode, int code) {
  sim::SynthConfig cfg;
  cfg.mode = mode;
  cfg.code = code;
  sim::StreamSynth synth(cfg);
  std::vector<uint8_t> s;
  for (int k = 0; k < 16; ++k) synth.append_frame(s);
  return s;
}

void start_decoder(int mode, int code) {
  decode_mode = mode;
  request_decoder_reset(static_cast<uint8_t>(code));
  set_stream_enabled(1);
  g_services.sleep_ns = no_sleep;
}

void BM_decode(benchmark::State& state, int mode, int code) {
  const std::vector<uint8_t> s = synced_stream(mode, code);
  start_decoder(mode, code);
  set_frame_observer(count_frame, nullptr);
  g_frames_found = 0;
  size_t at = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBuffer, s.size() - at));
    decode_stream(s.data() + at, n, nullptr, nullptr);
    at += n;
    if (at == s.size()) at = 0;
    bytes += n;
  }
  set_frame_observer(nullptr, nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(g_frames_found), benchmark::Counter::kIsRate);
  if (g_frames_found == 0 && bytes > 4 * s.size()) state.SkipWithError("no frame found");
}

void BM_memcpy_ring(benchmark::State& state) {
  const std::vector<uint8_t> s = synced_stream(1, 14);
  static std::vector<uint8_t> ring(kRingBytes + 4);
  size_t at = 0;
  uint32_t pos = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBuffer, s.size() - at));
    const uint32_t first = std::min(n, kRingBytes - pos);
    memcpy(&ring[pos], s.data() + at, first);
    memcpy(&ring[0], s.data() + at + first, n - first);
    benchmark::ClobberMemory();
    pos = (pos + n) & kRingMask;
    at += n;
    if (at == s.size()) at = 0;
    bytes += n;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

struct Routine {
  const char* name;
  void (*extract)(uint8_t*, uint32_t);
  int mode, code, type;
  uint32_t out_bytes;
};

const Routine kRoutines[] = {
    {"upper_rgb888", extract_upper_rgb888, 3, 4, 1, 400 * 240 * 4},
    {"lower_rgb888", extract_lower_rgb888, 3, 4, 2, 320 * 240 * 4},
    {"upper_rgb565", extract_upper_rgb565, 1, 4, 1, 400 * 240 * 2},
    {"lower_rgb565", extract_lower_rgb565, 1, 4, 2, 320 * 240 * 2},
    {"combined_upper", extract_combined_upper, 1, 14, 4, 400 * 240 * 2},
    {"combined_lower", extract_combined_lower, 1, 14, 4, 320 * 240 * 2},
};

// Decodes the routine's stream until a frame of its type is found; 0 when
// none is.
bool decode_to_frame(const Routine& r) {
  const std::vector<uint8_t> s = synced_stream(r.mode, r.code);
  start_decoder(r.mode, r.code);
  for (size_t at = 0; at < s.size() && current_frame_type() != r.type; at += kBuffer) {
    decode_stream(s.data() + at, static_cast<uint32_t>(std::min<size_t>(kBuffer, s.size() - at)), nullptr,
                  nullptr);
  }
  return current_frame_type() == r.type;
}

void BM_extract(benchmark::State& state, const Routine& r, int orientation) {
  if (!decode_to_frame(r)) {
    state.SkipWithError("no frame of the routine's type");
    return;
  }
  std::vector<uint8_t> picture(512 * 1024);
  extraction_orientation = orientation;
  const uint32_t frame = current_frame_start();
  for (auto _ : state) {
    r.extract(picture.data(), frame);
    benchmark::DoNotOptimize(picture.data());
    benchmark::ClobberMemory();
  }
  extraction_orientation = 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * r.out_bytes);
}

using Piece = uint8_t __attribute__((vector_size(16), aligned(1), may_alias));

// Kept out of line and opaque to the compiler's memcpy recognition by the
// empty asm, so it stays a loop of vector moves.
__attribute__((noinline)) void copy_pieces(uint8_t* dst, const uint8_t* src, uint32_t n) {
  uint32_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const Piece a = *reinterpret_cast<const Piece*>(src + i);
    const Piece b = *reinterpret_cast<const Piece*>(src + i + 16);
    const Piece c = *reinterpret_cast<const Piece*>(src + i + 32);
    const Piece d = *reinterpret_cast<const Piece*>(src + i + 48);
    *reinterpret_cast<Piece*>(dst + i) = a;
    *reinterpret_cast<Piece*>(dst + i + 16) = b;
    *reinterpret_cast<Piece*>(dst + i + 32) = c;
    *reinterpret_cast<Piece*>(dst + i + 48) = d;
    asm volatile("" ::: "memory");
  }
  for (; i < n; ++i) dst[i] = src[i];
}

void copy_memcpy(uint8_t* dst, const uint8_t* src, uint32_t n) { memcpy(dst, src, n); }

// The baseline for an extraction: the same number of output bytes, read
// from where the decoder left the frame in the ring and written into a
// picture buffer of the same size as the routine's, in the same loop, by
// memcpy (memcpy/<bytes>) or by the loop of vector moves (copy_loop/<bytes>).
// A copy between two small private buffers (memcpy_hot) reads memory that
// no other code touches and sits closer to the core than the ring's frame.
void BM_copy_picture(benchmark::State& state, const Routine& r,
                     void (*copy)(uint8_t*, const uint8_t*, uint32_t)) {
  if (!decode_to_frame(r)) {
    state.SkipWithError("no frame of the routine's type");
    return;
  }
  const uint32_t frame = current_frame_start();
  const uint32_t n = r.out_bytes;
  const uint32_t first = std::min(n, kRingBytes - frame);
  std::vector<uint8_t> picture(512 * 1024);
  for (auto _ : state) {
    copy(picture.data(), &capture_ring[frame], first);
    copy(picture.data() + first, &capture_ring[0], n - first);
    benchmark::DoNotOptimize(picture.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_memcpy_hot(benchmark::State& state, size_t n) {
  std::vector<uint8_t> src(n, 0x5A), dst(512 * 1024);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

int register_all() {
  const int formats[][2] = {{1, 2}, {1, 4}, {1, 14}, {3, 2}, {3, 4}};
  for (const auto& f : formats) {
    const std::string name = "decode/" + std::to_string(f[0]) + "_" + std::to_string(f[1]);
    benchmark::RegisterBenchmark(name.c_str(), BM_decode, f[0], f[1]);
  }
  benchmark::RegisterBenchmark("memcpy/16384", BM_memcpy_ring);
  for (const Routine& r : kRoutines) {
    for (int o = 0; o < 4; ++o) {
      const std::string name = std::string("extract/") + r.name + "/" + std::to_string(o);
      benchmark::RegisterBenchmark(name.c_str(), BM_extract, r, o);
    }
  }
  // One baseline per output size, from the frame of the first routine
  // of that size.
  for (size_t k = 0; k < 4; ++k) {
    const Routine& r = kRoutines[k];
    benchmark::RegisterBenchmark(("memcpy/" + std::to_string(r.out_bytes)).c_str(), BM_copy_picture, r,
                                 copy_memcpy);
    benchmark::RegisterBenchmark(("memcpy_hot/" + std::to_string(r.out_bytes)).c_str(), BM_memcpy_hot,
                                 static_cast<size_t>(r.out_bytes));
    benchmark::RegisterBenchmark(("copy_loop/" + std::to_string(r.out_bytes)).c_str(), BM_copy_picture, r,
                                 copy_pieces);
  }
  return 0;
}

const int registered = register_all();

}  // namespace
