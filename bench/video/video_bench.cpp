// Colour conversion and H.264 encoding of a 1920×1080 screen, each of ours beside
// its yardstick in the same run: libyuv for the conversions (which rounds chroma
// differently, so it cannot replace ours), OpenH264 called directly with the
// settings our encoder uses. Run with --benchmark_repetitions and compare medians.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <wels/codec_api.h>

#include "ravlon_video/farg.hpp"
#include "ravlon_video/mf.hpp"

namespace {

namespace farg = ravlon_video::farg;
namespace mf = ravlon_video::mf;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr std::size_t kPitch = kW * 4;
constexpr std::size_t kLuma = std::size_t{kW} * kH;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> px(n);
    std::mt19937 rng(seed);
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
    const auto src = random_bytes(kPitch * kH, 42);
    std::vector<std::uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyBgra1080p)->UseRealTime();

// ---- BGRA → NV12. Argument: processors the band pool plans for (1: the caller alone).

void BM_BgraToNv12_Scalar(benchmark::State& state) {
    const auto src = random_bytes(kPitch * kH, 42);
    std::vector<std::uint8_t> nv12(kLuma * 3 / 2);
    for (auto _ : state) {
        farg::bgra_to_nv12({src, kPitch, std::span(nv12).subspan(0, kLuma), std::span(nv12).subspan(kLuma), kW, 0});
        benchmark::DoNotOptimize(nv12.data());
    }
}
BENCHMARK(BM_BgraToNv12_Scalar)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BgraToNv12_Ours(benchmark::State& state) {
    const auto src = random_bytes(kPitch * kH, 42);
    std::vector<std::uint8_t> nv12(kLuma * 3 / 2);
    farg::BandPool pool(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        auto r = farg::bgra_to_nv12_parallel(src, kPitch, kW, kH, nv12, pool);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(nv12.data());
    }
    state.SetLabel(farg::simd_target());
}
BENCHMARK(BM_BgraToNv12_Ours)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BgraToNv12_Libyuv(benchmark::State& state) {
    const auto src = random_bytes(kPitch * kH, 42);
    std::vector<std::uint8_t> nv12(kLuma * 3 / 2);
    for (auto _ : state) {
        libyuv::ARGBToNV12(src.data(), kPitch, nv12.data(), kW, nv12.data() + kLuma, kW, kW, kH);
        benchmark::DoNotOptimize(nv12.data());
    }
}
BENCHMARK(BM_BgraToNv12_Libyuv)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- BGRA → I420, the encoder's input.

void BM_BgraToI420_Ours(benchmark::State& state) {
    const auto src = random_bytes(kPitch * kH, 42);
    std::vector<std::uint8_t> i420(kLuma * 3 / 2);
    std::span<std::uint8_t> all(i420);
    for (auto _ : state) {
        auto r = farg::bgra_to_i420(src, kPitch, kW, kH, all.subspan(0, kLuma), all.subspan(kLuma, kLuma / 4),
                                    all.subspan(kLuma + kLuma / 4));
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(i420.data());
    }
}
BENCHMARK(BM_BgraToI420_Ours)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BgraToI420_Libyuv(benchmark::State& state) {
    const auto src = random_bytes(kPitch * kH, 42);
    std::vector<std::uint8_t> i420(kLuma * 3 / 2);
    for (auto _ : state) {
        libyuv::ARGBToI420(src.data(), kPitch, i420.data(), kW, i420.data() + kLuma, kW / 2,
                           i420.data() + kLuma + kLuma / 4, kW / 2, kW, kH);
        benchmark::DoNotOptimize(i420.data());
    }
}
BENCHMARK(BM_BgraToI420_Libyuv)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- NV12 → RGBA (libyuv's "ABGR" is R, G, B, A in memory).

void BM_Nv12ToRgba_Scalar(benchmark::State& state) {
    const auto nv12 = random_bytes(kLuma * 3 / 2, 7);
    std::vector<std::uint8_t> rgba(kLuma * 4);
    for (auto _ : state) {
        farg::nv12_to_rgba({nv12, kW, kLuma, rgba, kW, 0});
        benchmark::DoNotOptimize(rgba.data());
    }
}
BENCHMARK(BM_Nv12ToRgba_Scalar)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Nv12ToRgba_Ours(benchmark::State& state) {
    const auto nv12 = random_bytes(kLuma * 3 / 2, 7);
    std::vector<std::uint8_t> rgba;
    farg::BandPool pool(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        auto r = farg::nv12_to_rgba_parallel(nv12, kW, kLuma, kW, kH, rgba, pool);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(rgba.data());
    }
    state.SetLabel(farg::simd_target());
}
BENCHMARK(BM_Nv12ToRgba_Ours)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Nv12ToRgba_Libyuv(benchmark::State& state) {
    const auto nv12 = random_bytes(kLuma * 3 / 2, 7);
    std::vector<std::uint8_t> rgba(kLuma * 4);
    for (auto _ : state) {
        libyuv::NV12ToABGR(nv12.data(), kW, nv12.data() + kLuma, kW, rgba.data(), kW * 4, kW, kH);
        benchmark::DoNotOptimize(rgba.data());
    }
}
BENCHMARK(BM_Nv12ToRgba_Libyuv)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Where the pool pays: a small picture (argument: side), caller alone vs 8 bands.

void BM_BgraToNv12_Small(benchmark::State& state, unsigned cpus) {
    const auto side = static_cast<std::uint32_t>(state.range(0));
    const auto src = random_bytes(std::size_t{side} * side * 4, 3);
    std::vector<std::uint8_t> nv12(std::size_t{side} * side * 3 / 2);
    farg::BandPool pool(cpus, 0);
    for (auto _ : state) {
        auto r = farg::bgra_to_nv12_parallel(src, side * 4, side, side, nv12, pool);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(nv12.data());
    }
}
BENCHMARK_CAPTURE(BM_BgraToNv12_Small, caller, 1u)->Arg(128)->Arg(256)->Arg(512)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BgraToNv12_Small, pool8, 8u)->Arg(128)->Arg(256)->Arg(512)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- H.264: one 1080p picture per iteration after a keyframe. `typing`: a 16×16
// area changes (a character typed); otherwise every pixel changes. CPU time is the
// whole process's, so work on any thread counts.

struct Scene {
    explicit Scene(bool typing_) : typing(typing_), px(desktop()) {}
    void next() {
        if (typing) {
            const std::uint32_t cx = 220 + static_cast<std::uint32_t>(n % 70) * 16, cy = 120;
            for (std::uint32_t y = cy; y < cy + 16; ++y)
                for (std::uint32_t x = cx; x < cx + 16; ++x) px[y * kPitch + x * 4] ^= 0x80;
        } else {
            for (std::size_t i = 0; i < px.size(); i += 4) px[i + 1] = static_cast<std::uint8_t>(px[i + 1] + 3);
        }
        ++n;
    }
    bool typing;
    std::vector<std::uint8_t> px;
    std::int64_t n = 0;
};

// Pictures encoded before timing starts, so the first IDR and the rate control's
// start are not in the figures.
constexpr int kWarmUp = 5;

void encode_counters(benchmark::State& state, std::int64_t frames, std::int64_t bytes) {
    state.counters["byte_per_frame"] = benchmark::Counter(frames != 0 ? static_cast<double>(bytes) / static_cast<double>(frames) : 0);
}

void BM_H264_Ours(benchmark::State& state, bool typing) {
    auto enc = mf::new_h264_encoder(kW, kH, {30, 2000, 0, 70, mf::RateControlMode::Cbr, true});
    if (!enc) {
        state.SkipWithError(enc.error().display().c_str());
        return;
    }
    Scene scene(typing);
    mf::EncodedFrame frame;
    for (int k = 0; k < kWarmUp; ++k) {
        scene.next();
        (void)mf::encode_frame_into(*enc, {std::chrono::milliseconds(33 * scene.n), scene.px, kPitch, kW, kH}, false, frame);
    }
    const std::int64_t warm = scene.n;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scene.next();
        state.ResumeTiming();
        auto r = mf::encode_frame_into(*enc, {std::chrono::milliseconds(33 * scene.n), scene.px, kPitch, kW, kH}, false, frame);
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            return;
        }
        if (*r) bytes += static_cast<std::int64_t>(frame.data.size());
    }
    encode_counters(state, scene.n - warm, bytes);
}

// OpenH264 as our encoder sets it up, its output copied into a reused buffer: the
// least an encoder wrapper can cost. Fed by libyuv's conversion, or by ours so
// that the library gets the very bytes our wrapper gives it (libyuv's rounding
// changes the pictures, and with them the encoder's work).
enum class Feed { Libyuv, OurConversion };

void BM_H264_OpenH264Direct(benchmark::State& state, bool typing, Feed feed) {
    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) {
        state.SkipWithError("WelsCreateSVCEncoder");
        return;
    }
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    enc->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = kW;
    p.iPicHeight = kH;
    p.iTargetBitrate = 2'000'000;
    p.fMaxFrameRate = 30;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.uiIntraPeriod = 30 * 60;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = false;
    p.iMultipleThreadIdc = 1;
    p.iEntropyCodingModeFlag = 1;
    p.iRCMode = RC_BITRATE_MODE;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = kW;
    layer.iVideoHeight = kH;
    layer.fFrameRate = 30;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = PRO_HIGH;
    layer.uiLevelIdc = LEVEL_UNKNOWN;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (enc->InitializeExt(&p) != cmResultSuccess) {
        state.SkipWithError("InitializeExt");
        WelsDestroySVCEncoder(enc);
        return;
    }
    int format = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

    Scene scene(typing);
    std::vector<std::uint8_t> i420(kLuma * 3 / 2);
    std::vector<std::uint8_t> out;
    auto encode = [&]() -> bool {
        std::uint8_t* y = i420.data();
        std::uint8_t* u = y + kLuma;
        std::uint8_t* v = u + kLuma / 4;
        if (feed == Feed::Libyuv) {
            libyuv::ARGBToI420(scene.px.data(), kPitch, y, kW, u, kW / 2, v, kW / 2, kW, kH);
        } else {
            auto r = farg::bgra_to_i420(scene.px, kPitch, kW, kH, {y, kLuma}, {u, kLuma / 4}, {v, kLuma / 4});
            benchmark::DoNotOptimize(r);
        }
        SSourcePicture pic;
        std::memset(&pic, 0, sizeof pic);
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = kW;
        pic.iPicHeight = kH;
        pic.iStride[0] = kW;
        pic.iStride[1] = pic.iStride[2] = kW / 2;
        pic.pData[0] = y;
        pic.pData[1] = u;
        pic.pData[2] = v;
        pic.uiTimeStamp = 33 * scene.n;
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof info);
        if (enc->EncodeFrame(&pic, &info) != cmResultSuccess) return false;
        out.clear();
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& li = info.sLayerInfo[l];
            std::size_t size = 0;
            for (int k = 0; k < li.iNalCount; ++k) size += static_cast<std::size_t>(li.pNalLengthInByte[k]);
            out.insert(out.end(), li.pBsBuf, li.pBsBuf + size);
        }
        benchmark::DoNotOptimize(out.data());
        return true;
    };
    for (int k = 0; k < kWarmUp; ++k) {
        scene.next();
        encode();
    }
    const std::int64_t warm = scene.n;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scene.next();
        state.ResumeTiming();
        if (!encode()) {
            state.SkipWithError("EncodeFrame");
            break;
        }
        bytes += static_cast<std::int64_t>(out.size());
    }
    encode_counters(state, scene.n - warm, bytes);
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
}

#define RAVLON_H264_BENCH(...) \
    BENCHMARK_CAPTURE(__VA_ARGS__)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(1.0)
RAVLON_H264_BENCH(BM_H264_Ours, typing, true);
RAVLON_H264_BENCH(BM_H264_OpenH264Direct, typing_libyuv, true, Feed::Libyuv);
RAVLON_H264_BENCH(BM_H264_OpenH264Direct, typing_same_input, true, Feed::OurConversion);
RAVLON_H264_BENCH(BM_H264_Ours, full_screen, false);
RAVLON_H264_BENCH(BM_H264_OpenH264Direct, full_screen_libyuv, false, Feed::Libyuv);
RAVLON_H264_BENCH(BM_H264_OpenH264Direct, full_screen_same_input, false, Feed::OurConversion);

}  // namespace

BENCHMARK_MAIN();
