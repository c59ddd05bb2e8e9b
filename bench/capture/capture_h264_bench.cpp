// CPU time of this process per 1080p picture: capture from a virtual X
// server (shared memory and damage) and H.264 encoding at 4000 kbit/s, the
// capture thread's work on a screen that changes every picture. The X
// server's own drawing is not counted, as it is not for any other grabber.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>
#include "ravlon_plattform/testing/ritning.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

#include "ravlon_capture/capture.hpp"
#include "ravlon_capture/fangsttrad.hpp"

namespace {

namespace cap = ravlon_capture::capture;
namespace mf = ravlon_video::mf;
using namespace std::chrono_literals;

void BM_CaptureAndEncode1080p(benchmark::State& state) {
    ravlon_plattform::testing::VirtualDisplay x("1920x1080x24");
    if (x.name().empty()) {
        state.SkipWithError("no virtual X server");
        return;
    }
    ravlon_plattform::testing::TestClient draw(x.name());
    // A desktop-like start: a background and a window.
    draw.fill(0, 0, 1920, 1080, 0x305080);
    draw.fill(200, 100, 1200, 800, 0xF0F0F0);
    auto c = cap::ScreenCapture::open(0, x.name().c_str());
    if (!c) {
        state.SkipWithError("no capture");
        return;
    }
    auto enc = ravlon_capture::stream::openh264_builder()(1920, 1080, 4000);
    if (!enc) {
        state.SkipWithError("no encoder");
        return;
    }
    (void)(*c)->next_frame(0ms, false);
    std::uint32_t i = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // Text-sized changes inside the window, a new place each picture.
        draw.fill(static_cast<int>(220 + (i * 37) % 1100), static_cast<int>(120 + (i * 17) % 700), 160, 24,
                  0x101010u + i * 0x030201u);
        ++i;
        auto f = (*c)->next_frame(100ms, true);
        if (!f || !*f) {
            state.SkipWithError("no picture");
            return;
        }
        auto out = (*enc)->encode(
            mf::EncoderInput{std::chrono::nanoseconds(i * 33'333'333LL), (*f)->pixels, (*f)->pitch, 1920, 1080}, false);
        if (out && *out) bytes += (*out)->data.size();
    }
    state.counters["bytes_per_picture"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CaptureAndEncode1080p)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The same work paced as a 30 fps stream on a screen someone else changes:
// RAVLON_BENCH_DISPLAY names it (h264_vs_gstreamer.py starts the server and
// its drawer); without it this case skips. Each picture is taken at its 33 ms
// slot, changed or not, as a grabber at a fixed rate does; the CPU column is
// this process's CPU time per picture.
void BM_CaptureAndEncode1080pAt30(benchmark::State& state) {
    const char* display = std::getenv("RAVLON_BENCH_DISPLAY");
    if (display == nullptr) {
        state.SkipWithError("RAVLON_BENCH_DISPLAY not set");
        return;
    }
    auto c = cap::ScreenCapture::open(0, display);
    if (!c || (*c)->width() != 1920 || (*c)->height() != 1080) {
        state.SkipWithError("no 1920x1080 capture");
        return;
    }
    auto enc = ravlon_capture::stream::openh264_builder()(1920, 1080, 4000);
    if (!enc) {
        state.SkipWithError("no encoder");
        return;
    }
    std::uint32_t i = 0;
    std::uint64_t bytes = 0;
    const auto slot = std::chrono::nanoseconds(33'333'333);
    auto next = std::chrono::steady_clock::now();
    auto one = [&](bool count) {
        std::this_thread::sleep_until(next);
        next += slot;
        auto f = (*c)->next_frame(0ms, true);
        if (!f || !*f) return false;
        ++i;
        auto out = (*enc)->encode(
            mf::EncoderInput{std::chrono::nanoseconds(i * slot.count()), (*f)->pixels, (*f)->pitch, 1920, 1080}, false);
        if (count && out && *out) bytes += (*out)->data.size();
        return true;
    };
    // The first second (the keyframe, the rate control settling) is not counted.
    for (int k = 0; k < 30; ++k) {
        if (!one(false)) {
            state.SkipWithError("no picture");
            return;
        }
    }
    for (auto _ : state) {
        if (!one(true)) {
            state.SkipWithError("no picture");
            return;
        }
    }
    state.counters["bytes_per_picture"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
// RAVLON_BENCH_PICTURES pictures are counted (300 when unset).
benchmark::IterationCount pictures_to_count() {
    const char* n = std::getenv("RAVLON_BENCH_PICTURES");
    return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 300;
}
BENCHMARK(BM_CaptureAndEncode1080pAt30)
    ->MeasureProcessCPUTime()
    ->Iterations(pictures_to_count())
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
