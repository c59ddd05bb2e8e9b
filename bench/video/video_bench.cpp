// Colour conversion and H.264 encoding of a 1920×1080 screen.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "ravlon_video/farg.hpp"
#include "ravlon_video/mf.hpp"

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr std::size_t kPitch = kW * 4;

std::vector<std::uint8_t> random_bgra() {
    std::vector<std::uint8_t> px(kPitch * kH);
    std::mt19937 rng(42);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    return px;
}

// A desktop: flat background, a window with text-like stripes.
std::vector<std::uint8_t> desktop() {
    std::vector<std::uint8_t> px(kPitch * kH);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            std::uint8_t* p = &px[y * kPitch + x * 4];
            const bool window = x > 200 && x < 1400 && y > 100 && y < 900;
            const bool ink = window && (y / 4) % 5 == 0 && (x / 3) % 7 != 0;
            p[0] = window ? (ink ? 20 : 250) : 120;
            p[1] = window ? (ink ? 20 : 250) : 80;
            p[2] = window ? (ink ? 20 : 250) : 40;
            p[3] = 255;
        }
    return px;
}

// Baseline: copying the same bytes.
void BM_MemcpyBgra1080p(benchmark::State& state) {
    const auto src = random_bgra();
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyBgra1080p)->UseRealTime();

void BM_BgraToNv12_1080p(benchmark::State& state) {
    const auto src = random_bgra();
    std::vector<std::uint8_t> nv12(kW * kH * 3 / 2);
    for (auto _ : state) {
        auto r = ravlon_video::farg::bgra_to_nv12_parallel(src, kPitch, kW, kH, nv12);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(nv12.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_BgraToNv12_1080p)->UseRealTime();

void BM_Nv12ToRgba_1080p(benchmark::State& state) {
    std::vector<std::uint8_t> nv12(kW * kH * 3 / 2);
    std::mt19937 rng(7);
    for (auto& b : nv12) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> rgba;
    for (auto _ : state) {
        auto r = ravlon_video::farg::nv12_to_rgba_parallel(nv12, kW, std::size_t{kW} * kH, kW, kH, rgba);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(rgba.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::size_t{kW} * kH * 4));
}
BENCHMARK(BM_Nv12ToRgba_1080p)->UseRealTime();

// One 1080p frame per iteration after a keyframe. `typing`: a 16×16 area changes
// (a character typed); otherwise every pixel changes.
void encode_bench(benchmark::State& state, bool typing) {
    auto enc = ravlon_video::mf::new_h264_encoder(kW, kH, {30, 2000, 0, 70, ravlon_video::mf::RateControlMode::Cbr, true});
    if (!enc) {
        state.SkipWithError(enc.error().display().c_str());
        return;
    }
    std::vector<std::uint8_t> px = desktop();
    std::int64_t n = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        if (typing) {
            const std::uint32_t cx = 220 + static_cast<std::uint32_t>(n % 70) * 16, cy = 120;
            for (std::uint32_t y = cy; y < cy + 16; ++y)
                for (std::uint32_t x = cx; x < cx + 16; ++x) px[y * kPitch + x * 4] ^= 0x80;
        } else {
            for (std::size_t i = 0; i < px.size(); i += 4) px[i + 1] = static_cast<std::uint8_t>(px[i + 1] + 3);
        }
        auto r = ravlon_video::mf::encode_frame(*enc, {std::chrono::milliseconds(33 * n), px, kPitch, kW, kH}, false);
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            return;
        }
        if (*r) bytes += static_cast<std::int64_t>((*r)->data.size());
        ++n;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["byte_per_frame"] = benchmark::Counter(n != 0 ? static_cast<double>(bytes) / static_cast<double>(n) : 0);
}

void BM_H264_1080p_Typing(benchmark::State& state) { encode_bench(state, true); }
void BM_H264_1080p_FullScreen(benchmark::State& state) { encode_bench(state, false); }
BENCHMARK(BM_H264_1080p_Typing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_H264_1080p_FullScreen)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
