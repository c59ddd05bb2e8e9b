// Keeps a 1920×1080 X screen changing the way a desktop does while someone
// types: a window on a background, and a text-sized strip redrawn at a new
// place 60 times a second, until it is ended. Both sides of the capture and
// encode comparison (bench/capture/h264_vs_gstreamer.py) watch the same screen.
//
//   ravlon_bench_screen_drawer DISPLAY

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "ravlon_plattform/testing/ritning.hpp"

namespace {
volatile std::sig_atomic_t ended = 0;
void end(int) { ended = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DISPLAY\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, end);
    std::signal(SIGINT, end);
    ravlon_plattform::testing::TestClient draw(argv[1]);
    if (!draw.ok()) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    draw.fill(0, 0, 1920, 1080, 0x305080);
    draw.fill(200, 100, 1200, 800, 0xF0F0F0);
    std::puts("ready");
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; ended == 0; ++i) {
        draw.fill(static_cast<int>(220 + (i * 37) % 1100), static_cast<int>(120 + (i * 17) % 700), 160, 24,
                  0x101010u + i * 0x030201u);
        std::this_thread::sleep_until(start + std::chrono::microseconds(16'667) * (i + 1));
    }
    return 0;
}
