// WebP encoding of 128×128 screen tiles: text-like (lossless) against photo-like (lossy).

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "ravlon_codec/codec.hpp"

namespace {

constexpr std::uint32_t kSide = 128;

// Builds one 128×128 tile of four bytes per pixel with the fourth always 255; the fixed seed 3
// gives the same pixels on every run, so figures compare across runs.
std::vector<std::uint8_t> tile_pixels(bool photo) {
    std::vector<std::uint8_t> px(kSide * kSide * 4);
    std::mt19937 rng(3);
    for (std::uint32_t y = 0; y < kSide; ++y)
        for (std::uint32_t x = 0; x < kSide; ++x) {
            std::uint8_t* p = &px[(y * kSide + x) * 4];
            if (photo) {
                // Smooth colour fields with grain, as in a photograph.
                p[0] = static_cast<std::uint8_t>(x + (rng() & 15));
                // The sum wraps in the 8-bit cast: at y = 127, 254 plus grain of up to 15 can
                // reach 269, which is stored as 13.
                p[1] = static_cast<std::uint8_t>(y * 2 + (rng() & 15));
                p[2] = static_cast<std::uint8_t>((x + y) / 2 + (rng() & 15));
            } else {
                // Ink falls on 8 of every 12 rows ((y/2) modulo 6 below 4) and on every third
                // diagonal step, giving sharp two-tone strokes.
                const bool ink = (y / 2) % 6 < 4 && ((x * 7 + y * 3) / 5) % 3 == 0;
                p[0] = p[1] = p[2] = ink ? 25 : 250;
            }
            p[3] = 255;
        }
    return px;
}

void tiles_bench(benchmark::State& state, bool photo) {
    const auto px = tile_pixels(photo);
    // The row stride is kSide * 4 = 512 bytes, matching the tightly packed buffer from
    // tile_pixels.
    const ravlon_codec::codec::Picture picture{px, kSide, kSide, kSide * 4, 75.0F};
    const ravlon_codec::codec::Rect tile{0, 0, kSide, kSide};
    std::int64_t bytes = 0;
    for (auto _ : state) {
        // One rectangle covers the whole tile, so results holds exactly one entry to check.
        auto results = ravlon_codec::codec::encode_tiles(picture, {&tile, 1});
        if (!results[0].result) {
            state.SkipWithError("kunde inte koda kaklet");
            return;
        }
        bytes += static_cast<std::int64_t>(results[0].result->size());
        benchmark::DoNotOptimize(results);
    }
    state.counters["tiles_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The max with 1 keeps the division defined when no iteration ran.
    state.counters["byte_per_tile"] = benchmark::Counter(
        static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
}

void BM_WebpTile_TextLike(benchmark::State& state) { tiles_bench(state, false); }
void BM_WebpTile_PhotoLike(benchmark::State& state) { tiles_bench(state, true); }
BENCHMARK(BM_WebpTile_TextLike)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebpTile_PhotoLike)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
