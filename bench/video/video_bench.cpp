// Colour conversion and H.264 encoding of a 1920×1080 screen, each of ours beside
// its yardstick in the same run: libyuv for the conversions (which rounds chroma
// differently, so it cannot replace ours), OpenH264 called directly with the
// settings our encoder uses. Run with --benchmark_repetitions and compare medians.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <wels/codec_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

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
BENCHMARK_CAPTURE(BM_BgraToNv12_Small, caller, 1u)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BgraToNv12_Small, pool8, 8u)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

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
    state.counters["byte_per_frame"] =
        benchmark::Counter(frames != 0 ? static_cast<double>(bytes) / static_cast<double>(frames) : 0);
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
        (void)mf::encode_frame_into(*enc, {std::chrono::milliseconds(33 * scene.n), scene.px, kPitch, kW, kH}, false,
                                    frame);
    }
    const std::int64_t warm = scene.n;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scene.next();
        state.ResumeTiming();
        auto r = mf::encode_frame_into(*enc, {std::chrono::milliseconds(33 * scene.n), scene.px, kPitch, kW, kH}, false,
                                       frame);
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

// OpenH264 set up as our encoder sets it up (camera mode, background detection
// on, scene-change detection off, frames skipped to keep the bitrate), or with
// one of these changed: its screen mode, scene-change detection on, no frame
// skipping, or a quantiser range of its own (0: the library's).
struct Direct {
    bool screen_mode = false;
    bool scene_change = false;
    bool frame_skip = true;
    int max_qp = 0;
    int kbps = 2000;
};

ISVCEncoder* direct_encoder(const Direct& d) {
    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) return nullptr;
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    enc->GetDefaultParams(&p);
    p.iUsageType = d.screen_mode ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    if (!d.screen_mode) {
        p.bEnableSceneChangeDetect = d.scene_change;
        p.bEnableBackgroundDetection = true;
        p.bEnableAdaptiveQuant = false;
    }
    if (d.max_qp != 0) {
        p.iMinQp = 12;  // the library's own floor in camera mode
        p.iMaxQp = d.max_qp;
    }
    p.iPicWidth = kW;
    p.iPicHeight = kH;
    p.iTargetBitrate = d.kbps * 1000;
    p.fMaxFrameRate = 30;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.uiIntraPeriod = 30 * 60;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = d.frame_skip;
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
        WelsDestroySVCEncoder(enc);
        return nullptr;
    }
    int format = videoFormatI420;
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return enc;
}

// One 1080p I420 picture (planes one after another at `i420`) through `enc`.
bool encode_i420(ISVCEncoder* enc, std::uint8_t* i420, long long timestamp, SFrameBSInfo& info) {
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kW;
    pic.iPicHeight = kH;
    pic.iStride[0] = kW;
    pic.iStride[1] = pic.iStride[2] = kW / 2;
    pic.pData[0] = i420;
    pic.pData[1] = i420 + kLuma;
    pic.pData[2] = i420 + kLuma + kLuma / 4;
    pic.uiTimeStamp = timestamp;
    std::memset(&info, 0, sizeof info);
    return enc->EncodeFrame(&pic, &info) == cmResultSuccess;
}

void BM_H264_OpenH264Direct(benchmark::State& state, bool typing, Feed feed) {
    ISVCEncoder* enc = direct_encoder({});
    if (enc == nullptr) {
        state.SkipWithError("OpenH264 would not start");
        return;
    }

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
        SFrameBSInfo info;
        if (!encode_i420(enc, i420.data(), 33 * scene.n, info)) return false;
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

// ---- Scene-change detection on and off, on screen content: typing, a pulsing
// dot, and a window of text scrolling up by 6 rows a picture (the content the
// library's scroll detection, which rides on scene-change detection, is for).
// The screen mode turns the analysis back on whatever it is told, so it is
// compared in the camera mode: mode 0 the screen mode (always on), 1 camera
// mode with it on, 2 with it off (as our encoder has it). The same pictures
// each way; byte_per_frame shows what going without costs in size, keyframes
// the IDRs it makes, the time what it saves.

enum class Content { Typing, Dot, Scrolling };

struct ContentScene {
    explicit ContentScene(Content c) : content(c), px(desktop()) {}
    void next() {
        switch (content) {
            case Content::Typing: {
                const std::uint32_t cx = 220 + static_cast<std::uint32_t>(n % 70) * 16, cy = 120;
                for (std::uint32_t y = cy; y < cy + 16; ++y)
                    for (std::uint32_t x = cx; x < cx + 16; ++x) px[y * kPitch + x * 4] ^= 0x80;
                break;
            }
            case Content::Dot:
                for (std::uint32_t y = 1000; y < 1016; ++y)
                    for (std::uint32_t x = 1500; x < 1516; ++x)
                        px[y * kPitch + x * 4 + 1] = static_cast<std::uint8_t>(64 + (n * 12) % 176);
                break;
            case Content::Scrolling: {
                // The window's rows 100..900 move up by 6; new text comes in at the bottom.
                constexpr std::uint32_t top = 100, bottom = 900, step = 6, left = 200, width = 1400;
                for (std::uint32_t y = top; y + step < bottom; ++y)
                    std::memcpy(&px[y * kPitch + left * 4], &px[(y + step) * kPitch + left * 4], width * 4);
                for (std::uint32_t y = bottom - step; y < bottom; ++y)
                    for (std::uint32_t x = left; x < left + width; ++x) {
                        const bool ink = ((y + static_cast<std::uint32_t>(n) * step) / 3) % 4 == 0 &&
                                         ((x + static_cast<std::uint32_t>(n) * 7) / 2) % 5 != 0;
                        std::uint8_t* q = &px[y * kPitch + x * 4];
                        q[0] = q[1] = q[2] = ink ? 30 : 245;
                    }
                break;
            }
        }
        ++n;
    }
    Content content;
    std::vector<std::uint8_t> px;
    std::int64_t n = 0;
};

void BM_H264_SceneDetection(benchmark::State& state, Content content) {
    Direct d;
    d.screen_mode = state.range(0) == 0;
    d.scene_change = state.range(0) == 1;
    ISVCEncoder* enc = direct_encoder(d);
    if (enc == nullptr) {
        state.SkipWithError("OpenH264 would not start");
        return;
    }
    ContentScene scene(content);
    std::vector<std::uint8_t> i420(kLuma * 3 / 2);
    std::int64_t bytes = 0, keyframes = 0;
    auto encode = [&]() -> bool {
        std::uint8_t* y = i420.data();
        std::uint8_t* u = y + kLuma;
        std::uint8_t* v = u + kLuma / 4;
        if (!farg::bgra_to_i420(scene.px, kPitch, kW, kH, {y, kLuma}, {u, kLuma / 4}, {v, kLuma / 4})) return false;
        SFrameBSInfo info;
        if (!encode_i420(enc, i420.data(), 33 * scene.n, info)) return false;
        for (int l = 0; l < info.iLayerNum; ++l)
            for (int k = 0; k < info.sLayerInfo[l].iNalCount; ++k) bytes += info.sLayerInfo[l].pNalLengthInByte[k];
        keyframes += info.eFrameType == videoFrameTypeIDR ? 1 : 0;
        return true;
    };
    for (int k = 0; k < kWarmUp; ++k) {
        scene.next();
        encode();
    }
    bytes = keyframes = 0;
    const std::int64_t warm = scene.n;
    for (auto _ : state) {
        state.PauseTiming();
        scene.next();
        state.ResumeTiming();
        if (!encode()) {
            state.SkipWithError("EncodeFrame");
            break;
        }
    }
    encode_counters(state, scene.n - warm, bytes);
    state.counters["keyframes"] = static_cast<double>(keyframes);
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
}
#define RAVLON_SCD_BENCH(name, content)                      \
    BENCHMARK_CAPTURE(BM_H264_SceneDetection, name, content) \
        ->ArgName("mode")                                    \
        ->Arg(0)                                             \
        ->Arg(1)                                             \
        ->Arg(2)                                             \
        ->Unit(benchmark::kMillisecond)                      \
        ->MeasureProcessCPUTime()                            \
        ->UseRealTime()                                      \
        ->Iterations(300)
RAVLON_SCD_BENCH(typing, Content::Typing);
RAVLON_SCD_BENCH(dot, Content::Dot);
RAVLON_SCD_BENCH(scrolling, Content::Scrolling);

// ---- Two windows switched on the screen, every other picture (period 1) or
// twice a second (period 15), at the capture thread's 2500 kbit/s and 30
// pictures a second: our encoder (variant 0), and OpenH264 as it was set up
// before it skipped pictures (1), or without skipping but with its quantiser
// ceiling raised from 42 to 51 (2). Each picture that goes out is decoded
// (FFmpeg): kbit_s and its share of the target (ratio), the pictures skipped,
// the luma PSNR of the pictures that went out against their own picture
// (psnr_out_min, psnr_out_mean: how readable a window is when it comes), and of
// what the receiver shows at each picture's time against the screen then
// (psnr_shown_mean: a skipped switch shows the other window for a picture).

// The desktop with a second window over the first: other paper, other lines.
std::vector<std::uint8_t> other_window() {
    std::vector<std::uint8_t> px = desktop();
    for (std::uint32_t y = 160; y < 1000; ++y)
        for (std::uint32_t x = 500; x < 1800; ++x) {
            std::uint8_t* p = &px[y * kPitch + x * 4];
            const bool title = y < 200;
            const bool ink = !title && ((y + 7) / 3) % 6 < 2 && ((x / 5) % 9 != 0) && (x / 97 + y / 18) % 4 != 3;
            p[0] = title ? 180 : ink ? 60 : 235;
            p[1] = title ? 90 : ink ? 40 : 240;
            p[2] = title ? 40 : ink ? 30 : 245;
        }
    return px;
}

struct LumaDecoder {
    LumaDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ok = avcodec_open2(ctx, codec, nullptr) == 0;
        frame = av_frame_alloc();
    }
    ~LumaDecoder() {
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
    LumaDecoder(const LumaDecoder&) = delete;
    LumaDecoder& operator=(const LumaDecoder&) = delete;
    // Decodes one access unit into `luma` (kW × kH); false when no picture came.
    bool decode(std::span<const std::uint8_t> au, std::vector<std::uint8_t>& luma) {
        AVPacket* pkt = av_packet_alloc();
        if (pkt == nullptr || av_new_packet(pkt, static_cast<int>(au.size())) != 0) {
            av_packet_free(&pkt);
            return false;
        }
        std::memcpy(pkt->data, au.data(), au.size());
        const int sent = avcodec_send_packet(ctx, pkt);
        av_packet_free(&pkt);
        if (sent < 0 || avcodec_receive_frame(ctx, frame) != 0) return false;
        for (std::uint32_t y = 0; y < kH; ++y)
            std::memcpy(&luma[std::size_t{y} * kW],
                        frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0], kW);
        return true;
    }
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    bool ok = false;
};

double luma_psnr(const std::vector<std::uint8_t>& a, const std::uint8_t* b) {
    double se = 0;
    for (std::size_t i = 0; i < kLuma; ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(kLuma) / se);
}

// One switching encoder: the access unit for a picture of `i420`, empty when skipped.
class SwitchingEncoder {
public:
    SwitchingEncoder(int variant, int kbps) {
        if (variant == 0) {
            auto e = mf::new_h264_encoder(
                kW, kH, {30, static_cast<std::uint32_t>(kbps), 0, 70, mf::RateControlMode::Cbr, true});
            if (e) ours_.emplace(std::move(*e));
            return;
        }
        Direct d;
        d.frame_skip = false;
        d.max_qp = variant == 2 ? 51 : 0;
        d.kbps = kbps;
        direct_ = direct_encoder(d);
    }
    ~SwitchingEncoder() {
        if (direct_ == nullptr) return;
        direct_->Uninitialize();
        WelsDestroySVCEncoder(direct_);
    }
    SwitchingEncoder(const SwitchingEncoder&) = delete;
    SwitchingEncoder& operator=(const SwitchingEncoder&) = delete;
    bool ok() const { return ours_.has_value() || direct_ != nullptr; }

    const std::vector<std::uint8_t>& encode(const std::vector<std::uint8_t>& bgra, std::uint8_t* i420, long long ms) {
        out_.clear();
        if (ours_) {
            if (auto r =
                    mf::encode_frame_into(*ours_, {std::chrono::milliseconds(ms), bgra, kPitch, kW, kH}, false, frame_);
                r && *r)
                out_.swap(frame_.data);
            return out_;
        }
        SFrameBSInfo info;
        if (!encode_i420(direct_, i420, ms, info) || info.eFrameType == videoFrameTypeSkip) return out_;
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& li = info.sLayerInfo[l];
            std::size_t size = 0;
            for (int k = 0; k < li.iNalCount; ++k) size += static_cast<std::size_t>(li.pNalLengthInByte[k]);
            out_.insert(out_.end(), li.pBsBuf, li.pBsBuf + size);
        }
        return out_;
    }

private:
    std::optional<mf::H264Encoder> ours_;
    ISVCEncoder* direct_ = nullptr;
    mf::EncodedFrame frame_;
    std::vector<std::uint8_t> out_;
};

void BM_H264_Switching(benchmark::State& state) {
    constexpr int kKbps = 2500, kSettle = 30;
    const auto period = static_cast<std::int64_t>(state.range(0));
    SwitchingEncoder enc(static_cast<int>(state.range(1)), kKbps);
    LumaDecoder dec;
    if (!enc.ok() || !dec.ok) {
        state.SkipWithError("no encoder or decoder");
        return;
    }
    const std::vector<std::uint8_t> windows[] = {desktop(), other_window()};
    std::vector<std::uint8_t> i420[2], shown(kLuma, 0);
    for (int k = 0; k < 2; ++k) {
        i420[k].resize(kLuma * 3 / 2);
        std::uint8_t* y = i420[k].data();
        if (!farg::bgra_to_i420(windows[k], kPitch, kW, kH, {y, kLuma}, {y + kLuma, kLuma / 4},
                                {y + kLuma + kLuma / 4, kLuma / 4})) {
            state.SkipWithError("conversion");
            return;
        }
    }
    std::int64_t n = 0, pictures = 0, skipped = 0, out = 0;
    std::uint64_t bytes = 0;
    double out_min = 99, out_sum = 0, shown_sum = 0;
    auto picture = [&] {
        const std::size_t k = static_cast<std::size_t>((n / period) % 2);
        const auto& au = enc.encode(windows[k], i420[k].data(), 33 * n);
        const bool counted = n++ >= kSettle;
        if (au.empty()) {
            skipped += counted ? 1 : 0;
        } else if (dec.decode(au, shown) && counted) {
            bytes += au.size();
            const double q = luma_psnr(shown, i420[k].data());
            out_min = std::min(out_min, q);
            out_sum += q;
            ++out;
        }
        if (counted) {
            shown_sum += luma_psnr(shown, i420[k].data());
            ++pictures;
        }
    };
    while (n < kSettle) picture();
    for (auto _ : state) picture();
    const double seconds = static_cast<double>(pictures) / 30.0;
    state.counters["kbit_s"] = static_cast<double>(bytes) * 8 / 1000 / seconds;
    state.counters["ratio"] = static_cast<double>(bytes) * 8 / 1000 / seconds / kKbps;
    state.counters["skipped"] = static_cast<double>(skipped);
    state.counters["psnr_out_min"] = out_min;
    state.counters["psnr_out_mean"] = out == 0 ? 0 : out_sum / static_cast<double>(out);
    state.counters["psnr_shown_mean"] = pictures == 0 ? 0 : shown_sum / static_cast<double>(pictures);
}
BENCHMARK(BM_H264_Switching)
    ->ArgNames({"period", "variant"})
    ->ArgsProduct({{1, 15}, {0, 1, 2}})
    ->Iterations(150)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
