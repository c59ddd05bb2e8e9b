// Changed-tile detection of a 1920×1080 picture (every tile listed, hashed and
// looked up) beside memcpy of the same bytes, its baseline.

#include <cstdint>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "ravlon_capture/kakel.hpp"

namespace {

namespace st = ravlon_capture::stream;
constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr std::size_t kPitch = std::size_t{kW} * 4;

std::vector<std::uint8_t> random_bgra() {
    std::vector<std::uint8_t> px(kPitch * kH);
    std::mt19937 rng(42);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    return px;
}

void BM_Memcpy1080p(benchmark::State& state) {
    const auto src = random_bgra();
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy1080p);

// The whole screen changed: every tile is listed, hashed and compared with
// the map of the previous picture (all equal, so nothing would be encoded).
void BM_ChangedTiles1080p(benchmark::State& state) {
    const auto px = random_bgra();
    const std::vector<ravlon_capture::capture::Rect> all = {{0, 0, kW, kH}};
    std::unordered_map<std::uint64_t, std::uint64_t> known;
    for (const auto& t : st::list_tiles(all, kW, kH)) known[st::cell_key(t)] = st::tile_hash(px, kPitch, t);
    std::vector<std::uint64_t> hashes;
    for (auto _ : state) {
        const auto tiles = st::list_tiles(all, kW, kH);
        hashes.resize(tiles.size());
        st::tile_hashes(px, kPitch, tiles, hashes);
        std::size_t changed = 0;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const auto it = known.find(st::cell_key(tiles[i]));
            if (it == known.end() || it->second != hashes[i]) ++changed;
        }
        benchmark::DoNotOptimize(changed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * px.size()));
}
BENCHMARK(BM_ChangedTiles1080p);

// One tile at a time: a single multiply chain.
void BM_TileHash1080p(benchmark::State& state) {
    const auto px = random_bgra();
    const auto tiles = st::list_tiles(std::vector<ravlon_capture::capture::Rect>{{0, 0, kW, kH}}, kW, kH);
    for (auto _ : state) {
        std::uint64_t x = 0;
        for (const auto& t : tiles) x ^= st::tile_hash(px, kPitch, t);
        benchmark::DoNotOptimize(x);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * px.size()));
}
BENCHMARK(BM_TileHash1080p);

}  // namespace

BENCHMARK_MAIN();
