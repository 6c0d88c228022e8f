// The extraction's turned copies beside a peer: libyuv's rotation by a
// quarter turn of the same picture size (the upper screen's 400 lines of 240
// pixels into a texture of 512 texels per row, as orientation 0 writes it),
// for 32-bit pixels (ARGBRotate) and 16-bit pixels (RotatePlane_16):
//   peer/rotate90/<bytes per pixel>   one picture per iteration
// The speed report sets each beside memcpy/<output bytes> and beside the
// extraction's turned copies (extract/upper_rgb888/0 and /2,
// extract/upper_rgb565/0 and /2), which also convert the stream's format.
// libyuv reads a plain picture of packed rows; the extraction reads line
// records with their headers out of the ring.
#include <benchmark/benchmark.h>

#if QV_HAVE_LIBYUV
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int kLines = 400;    // the upper screen's display lines
constexpr int kPixels = 240;   // pixels per line
constexpr int kTexture = 512;  // texels per row of the destination

void BM_rotate_argb(benchmark::State& state) {
  std::vector<uint8_t> src(static_cast<size_t>(kLines) * kPixels * 4, 0x5A);
  std::vector<uint8_t> dst(static_cast<size_t>(kTexture) * kPixels * 4);
  for (auto _ : state) {
    libyuv::ARGBRotate(src.data(), kPixels * 4, dst.data(), kTexture * 4, kPixels, kLines, libyuv::kRotate90);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLines * kPixels * 4);
}

void BM_rotate_16(benchmark::State& state) {
  std::vector<uint16_t> src(static_cast<size_t>(kLines) * kPixels, 0x5A5A);
  std::vector<uint16_t> dst(static_cast<size_t>(kTexture) * kPixels);
  for (auto _ : state) {
    libyuv::RotatePlane_16(src.data(), kPixels, dst.data(), kTexture, kPixels, kLines, libyuv::kRotate90);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLines * kPixels * 2);
}

BENCHMARK(BM_rotate_argb)->Name("peer/rotate90/4");
BENCHMARK(BM_rotate_16)->Name("peer/rotate90/2");

}  // namespace
#endif
