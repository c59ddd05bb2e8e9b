// CPU time of this process per 1080p picture: capture from a virtual X
// server (shared memory and damage) and H.264 encoding at 4000 kbit/s, the
// capture thread's work on a screen that changes every picture. The X
// server's own drawing is not counted, as it is not for any other grabber.

#include <chrono>
#include <cstdint>

#include <benchmark/benchmark.h>
#include <ravlon_plattform/testing/ritning.hpp>
#include <ravlon_plattform/testing/virtuell_skarm.hpp>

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
        auto out = (*enc)->encode(mf::EncoderInput{std::chrono::nanoseconds(i * 33'333'333LL), (*f)->pixels,
                                                  (*f)->pitch, 1920, 1080},
                                 false);
        if (out && *out) bytes += (*out)->data.size();
    }
    state.counters["bytes_per_picture"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CaptureAndEncode1080p)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
