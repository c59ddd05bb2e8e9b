// The capture thread as it runs in a session (real capture on a virtual X
// server, OpenH264 or WebP, its own pacing), with channels drained as fast as
// a sender would, for a few seconds per case:
//
// - Still: a still desktop, with and without the customer's strip redrawn
//   20 times a second as its pulsing dot asks (the "without" case is the
//   baseline: the strip off the screen), on the H.264 and the tile path.
//   The strip either takes
//   a new colour all over (strip=1) or, as the real one, is repainted whole
//   with only its dot changing (strip=2), or repainted the same each time
//   (strip=3).
//   cpu_pct is the process's CPU (less the drawing thread's) as a share of
//   one core; kbit_s what went to the senders.
// - Busy4K: typing or scrolling on a 3840 × 2160 screen at 60 changes a
//   second, two slices on two threads. fps is pictures handed to the video
//   sender per second; run it under `taskset -c 2,3` for "two cores".
// - Encode4K, Encode1080: the encoder alone, fed from memory (see there).
// - Memory: resident memory of a child process that runs the H.264 path with
//   typing at 1280 × 720, 1920 × 1080 and 3840 × 2160; rss_mb is its peak
//   (VmHWM), base_mb the same child's before the stream.
// - Keyframes: a screen that changes all over at every picture (60 a second)
//   for the H.264 path; idr_pct is the share of pictures that were IDR.
//
//   ravlon_bench_stream [--benchmark_filter=Still]
//   RAVLON_BENCH_SECONDS (default 5) sets the time of each case.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include "ravlon_grund/kanal.hpp"
#include "ravlon_plattform/system.hpp"
#include "ravlon_plattform/testing/ritning.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

#include "ravlon_capture/fangsttrad.hpp"

namespace {

namespace st = ravlon_capture::stream;
namespace proto = ravlon_proto::proto;
namespace mf = ravlon_video::mf;
using namespace std::chrono_literals;
using ravlon_plattform::testing::TestClient;
using ravlon_plattform::testing::VirtualDisplay;

double seconds_per_case() {
    const char* s = std::getenv("RAVLON_BENCH_SECONDS");
    return s != nullptr && std::atof(s) > 0 ? std::atof(s) : 5.0;
}

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

enum class Drawing { Nothing, Strip, StripDot, StripSame, Typing, Scrolling, Everything };

// Draws on the screen from its own thread until stopped, the way the named
// activity changes it; its own CPU time is kept apart.
class Drawer {
public:
    Drawer(const std::string& display, std::uint32_t w, std::uint32_t h, Drawing what)
        : draw_(display), w_(static_cast<int>(w)), h_(static_cast<int>(h)), what_(what) {
        // A desktop: a background and a window.
        draw_.fill(0, 0, w, h, 0x305080);
        draw_.fill(w_ / 10, h_ / 10, w * 7 / 10, h * 7 / 10, 0xF0F0F0);
        if (what_ != Drawing::Nothing) thread_ = std::thread([this] { run(); });
    }
    ~Drawer() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double cpu() const { return cpu_.load(); }

private:
    void run() {
        clockid_t clock{};
        pthread_getcpuclockid(pthread_self(), &clock);
        const auto start = std::chrono::steady_clock::now();
        // The strip: 460 × 96 at the bottom right, redrawn whole every 50 ms as a
        // window toolkit does, its dot pulsing.
        const bool strip = what_ == Drawing::Strip || what_ == Drawing::StripDot || what_ == Drawing::StripSame;
        const auto period = strip ? 50ms : std::chrono::microseconds(16'667);
        for (std::uint32_t i = 0; !done_; ++i) {
            step(i);
            cpu_ = cpu_seconds(clock);
            std::this_thread::sleep_until(start + period * (i + 1));
        }
    }
    void step(std::uint32_t i) {
        const int win_x = w_ / 10, win_y = h_ / 10, win_w = w_ * 7 / 10, win_h = h_ * 7 / 10;
        switch (what_) {
            case Drawing::Nothing: break;
            case Drawing::Strip: {
                // One request a redraw, as one buffer swap is one damage: the
                // strip's whole area, its colour pulsing.
                const std::uint32_t pulse = 0x20 + (i * 6) % 0x40;
                draw_.fill(w_ - 480, h_ - 140, 460, 96, (pulse << 16) | (pulse << 8) | 0x30);
                break;
            }
            case Drawing::StripDot: dot_strip(i); break;
            case Drawing::StripSame: dot_strip(0); break;
            case Drawing::Typing:
                draw_.fill(win_x + 20 + static_cast<int>((i * 11) % static_cast<std::uint32_t>(win_w - 60)),
                           win_y + 20 + static_cast<int>((i / 100 * 24) % static_cast<std::uint32_t>(win_h - 60)), 10,
                           18, 0x101010u + (i % 7) * 0x050505u);
                break;
            case Drawing::Scrolling: {
                // Lines of text moving up by 6 rows a picture: the whole window changes.
                const int line = 24;
                const int offset = static_cast<int>((i * 6) % line);
                for (int y = -offset, k = 0; y < win_h; y += line, ++k) {
                    const int top = std::max(y, 0);
                    const int bottom = std::min(y + line, win_h);
                    if (bottom <= top) continue;
                    const std::uint32_t n = i * 6 / line + static_cast<std::uint32_t>(k);
                    draw_.fill(win_x, win_y + top, static_cast<unsigned>(win_w), static_cast<unsigned>(bottom - top),
                               0xF0F0F0);
                    const int text_top = std::max(y + 4, 0), text_bottom = std::min(y + 18, win_h);
                    if (text_bottom > text_top)
                        draw_.fill(win_x + 30, win_y + text_top,
                                   200 + (n * 97) % static_cast<std::uint32_t>(win_w - 260),
                                   static_cast<unsigned>(text_bottom - text_top), 0x202020);
                }
                break;
            }
            case Drawing::Everything:
                draw_.fill(0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_),
                           (i % 2 == 0) ? 0x305080u + i : 0xC0A070u - i);
                draw_.fill(static_cast<int>((i * 37) % static_cast<std::uint32_t>(w_ / 2)), h_ / 3,
                           static_cast<unsigned>(w_ / 2), static_cast<unsigned>(h_ / 3), 0x101010u * (i % 15));
                break;
        }
    }

    // The customer's strip as its window draws it: the whole 460 × 96 area
    // put on the screen every 50 ms in one request (one damage, as a buffer
    // swap), with only its status dot changing: a red disc of radius 6 in a
    // halo of radius 7 to 9 whose strength pulses.
    void dot_strip(std::uint32_t i) {
        constexpr std::uint32_t kFill = 0x1E2A3A, kRed = 0xD83A3A;
        constexpr unsigned kW = 460, kH = 96;
        constexpr double kCx = 23, kCy = 28;
        const double d = std::sin(2.2 * 0.05 * i) * 0.5 + 0.5;
        const double alpha = (50.0 * d + 40.0) / 255.0, radius = 7 + 2 * d;
        auto mix = [&](int shift) {
            const double f = (kFill >> shift) & 0xFF, r = (kRed >> shift) & 0xFF;
            return static_cast<std::uint32_t>(f + (r - f) * alpha + 0.5) << shift;
        };
        const std::uint32_t halo = mix(16) | mix(8) | mix(0);
        strip_.assign(std::size_t{kW} * kH, kFill);
        for (unsigned y = 0; y < kH; ++y)
            for (unsigned x = 0; x < kW; ++x) {
                const double dx = x + 0.5 - kCx, dy = y + 0.5 - kCy, r2 = dx * dx + dy * dy;
                if (r2 < 36)
                    strip_[y * kW + x] = kRed;
                else if (r2 < radius * radius)
                    strip_[y * kW + x] = halo;
            }
        draw_.put(w_ - 480, h_ - 140, kW, kH, strip_);
    }

    TestClient draw_;
    const int w_, h_;
    const Drawing what_;
    std::atomic<bool> done_{false};
    std::atomic<double> cpu_{0};
    std::thread thread_;
    std::vector<std::uint32_t> strip_;
};

struct Outcome {
    double seconds = 0;
    double cpu = 0;  // process CPU seconds less the drawer's
    std::uint64_t bytes = 0;
    std::uint64_t pictures = 0;
    std::uint64_t keyframes = 0;
};

// Runs the capture thread for `seconds` after its first picture and a settling second.
Outcome run_stream(const std::string& display, std::uint32_t w, std::uint32_t h, Drawing what, bool video,
                   st::EncoderBuilder builder, double seconds) {
    Drawer drawer(display, w, h, what);
    auto shared = std::make_shared<ravlon_stream::stream::StreamShared>();
    shared->target_kbps = 2500;
    auto [tiles_tx, tiles_rx] = ravlon_grund::bounded_queue<std::vector<proto::TileFrame>>(1);
    // Pointer updates are offered without waiting: a full queue only loses them.
    auto [cursor_tx, cursor_rx] = ravlon_grund::bounded_queue<proto::CursorUpdate>(4);
    auto [video_tx, video_rx] = ravlon_grund::bounded_queue<ravlon_video::mf::EncodedFrame>(2);
    // The thread holds the only senders: when it ends, the sink sees the queues closed.
    st::CaptureThreadArgs args{shared,
                               std::move(tiles_tx),
                               std::move(cursor_tx),
                               ravlon_grund::WatchSender<bool>(false),
                               std::nullopt,
                               {},
                               st::screen_opener(display.c_str()),
                               nullptr,
                               nullptr,
                               std::move(builder),
                               0};
    if (video) args.video = std::move(video_tx);
    { auto unused = std::move(video_tx); }
    auto thread = st::start_capture_thread(std::move(args));

    std::atomic<bool> counting{false}, started{false};
    std::atomic<std::uint64_t> bytes{0}, pictures{0}, keyframes{0};
    std::thread sink([&, video] {
        for (;;) {
            if (video) {
                auto item = video_rx.recv_for(100ms);
                if (!item && item.error() == ravlon_grund::RecvError::Closed) return;
                if (!item) continue;
                started = true;
                if (!counting) continue;
                bytes += item->data.size();
                ++pictures;
                if (mf::has_idr_and_sps(item->data)) ++keyframes;
            } else {
                auto frames = tiles_rx.recv_for(100ms);
                if (!frames && frames.error() == ravlon_grund::RecvError::Closed) return;
                if (!frames) continue;
                started = true;
                if (!counting) continue;
                ++pictures;
                for (const auto& f : *frames)
                    for (const auto& t : f.tiles) bytes += t.data.size() + 32;
            }
        }
    });
    // The first picture out (a 4K encoder takes seconds to build on a busy
    // machine), then a settling second.
    for (const auto give_up = std::chrono::steady_clock::now() + 120s;
         !started && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), drawn0 = drawer.cpu();
    const auto t0 = std::chrono::steady_clock::now();
    counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counting = false;
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.cpu = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) - (drawer.cpu() - drawn0);
    o.bytes = bytes;
    o.pictures = pictures;
    o.keyframes = keyframes;
    shared->stop = true;
    drawer.stop();
    thread.join();
    sink.join();
    return o;
}

void report(benchmark::State& state, const Outcome& o) {
    state.SetIterationTime(o.seconds);
    state.counters["cpu_pct"] = 100.0 * o.cpu / o.seconds;
    state.counters["kbit_s"] = static_cast<double>(o.bytes) * 8 / 1000 / o.seconds;
    state.counters["fps"] = static_cast<double>(o.pictures) / o.seconds;
    state.counters["idr_pct"] =
        o.pictures == 0 ? 0 : 100.0 * static_cast<double>(o.keyframes) / static_cast<double>(o.pictures);
}

// Args: height (720, 1080, 2160); tiles (0) or H.264 (1); no strip (0), the strip filled
// with a new colour (1), the strip repainted with only its dot changed (2),
// or repainted the same each time (3: its dot still).
constexpr Drawing kStill[] = {Drawing::Nothing, Drawing::Strip, Drawing::StripDot, Drawing::StripSame};

void BM_Still(benchmark::State& state) {
    const auto h = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t w = h * 16 / 9;
    VirtualDisplay x(std::to_string(w) + "x" + std::to_string(h) + "x24");
    if (x.name().empty()) {
        state.SkipWithError("no virtual X server");
        return;
    }
    for (auto _ : state)
        report(state, run_stream(x.name(), w, h, kStill[state.range(2)], state.range(1) != 0, {}, seconds_per_case()));
}
BENCHMARK(BM_Still)
    ->ArgNames({"height", "h264", "strip"})
    ->ArgsProduct({{1080}, {1, 0}, {0, 1, 2, 3}})
    ->Args({720, 1, 1})
    ->Args({2160, 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Args: scrolling (1) or typing (0); slices by size (0) or that many.
void BM_Busy4K(benchmark::State& state) {
    VirtualDisplay x("3840x2160x24");
    if (x.name().empty()) {
        state.SkipWithError("no virtual X server");
        return;
    }
    const auto threads = static_cast<std::uint32_t>(state.range(1));
    for (auto _ : state)
        report(state, run_stream(x.name(), 3840, 2160, state.range(0) != 0 ? Drawing::Scrolling : Drawing::Typing, true,
                                 st::openh264_builder(true, threads), seconds_per_case()));
}
BENCHMARK(BM_Busy4K)
    ->ArgNames({"scrolling", "slices"})
    ->ArgsProduct({{0, 1}, {2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The encoder alone on pictures made in memory, as the capture thread feeds
// it (the changed areas with each picture): typing, scrolling, or the strip's
// pulsing area on a still screen; one slice or more, or the encoder's own
// choice (0).
// Real time per picture (fps_capacity: pictures a second that allows), process
// CPU time, and bytes per picture. Run under `taskset -c 2,3` for two cores:
// the encoder's own choice then takes the processors it may run on.
enum class Activity : std::uint8_t { Typing, Scrolling, Strip };

void encode_case(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
    const std::size_t pitch = std::size_t{w} * 4;
    const auto activity = static_cast<Activity>(state.range(0));
    auto settings = st::encoder_settings(w * h > 1920 * 1080 ? 6000 : 2500);
    settings.threads = static_cast<std::uint32_t>(state.range(1));
    settings.processors = ravlon_plattform::system::usable_processors();
    auto enc = mf::new_h264_encoder(w, h, settings);
    if (!enc) {
        state.SkipWithError("no encoder");
        return;
    }
    // A desktop: a window of text lines on a plain background.
    const std::uint32_t x0 = w / 10, x1 = w * 9 / 10, y0 = h / 10, y1 = h * 9 / 10;
    std::vector<std::uint8_t> px(pitch * h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[y * pitch + x * 4];
            const bool window = x > x0 && x < x1 && y > y0 && y < y1;
            const bool ink = window && (y / 3) % 8 < 5 && (x / 2) % 5 != 0 && (y / 24) % 2 == 0;
            p[0] = window ? (ink ? 30 : 240) : 0x80;
            p[1] = window ? (ink ? 30 : 240) : 0x50;
            p[2] = window ? (ink ? 30 : 240) : 0x30;
        }
    std::vector<mf::ChangedArea> changed;
    std::uint32_t n = 0;
    auto next = [&] {
        changed.clear();
        switch (activity) {
            case Activity::Scrolling:
                // The window's text moves up by 12 rows.
                for (std::uint32_t y = y0 + 1; y + 12 < y1; ++y)
                    std::memcpy(&px[y * pitch + (x0 + 1) * 4], &px[(y + 12) * pitch + (x0 + 1) * 4],
                                std::size_t{x1 - x0 - 1} * 4);
                changed.push_back({x0 + 1, y0 + 1, x1 - x0 - 1, y1 - y0 - 1});
                break;
            case Activity::Typing: {
                const std::uint32_t cx = x0 + 16 + (n * 20) % (x1 - x0 - 60),
                                    cy = y0 + 16 + (n / 150) * 40 % (y1 - y0 - 60);
                for (std::uint32_t y = cy; y < cy + 32; ++y)
                    for (std::uint32_t x = cx; x < cx + 20; ++x) px[y * pitch + x * 4] ^= 0xC0;
                changed.push_back({cx, cy, 20, 32});
                break;
            }
            case Activity::Strip: {
                // 460 × 96 at the bottom right, its colour pulsing.
                const auto pulse = static_cast<std::uint8_t>(0x20 + (n * 6) % 0x40);
                for (std::uint32_t y = h - 140; y < h - 44; ++y)
                    for (std::uint32_t x = w - 480; x < w - 20; ++x) {
                        std::uint8_t* p = &px[y * pitch + x * 4];
                        p[0] = 0x30;
                        p[1] = p[2] = pulse;
                    }
                changed.push_back({w - 480, h - 140, 460, 96});
                break;
            }
        }
        ++n;
    };
    std::uint64_t bytes = 0;
    auto encode = [&](bool first) {
        mf::EncoderInput in{std::chrono::milliseconds(33 * n), px, pitch, w, h};
        if (!first) in.changed = std::span<const mf::ChangedArea>(changed);
        auto out = mf::encode_frame(*enc, in, false);
        if (!out || !*out) return false;
        bytes += (**out).data.size();
        return true;
    };
    if (!encode(true)) {
        state.SkipWithError("no picture");
        return;
    }
    for (int k = 0; k < 5; ++k) {
        next();
        encode(false);
    }
    bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        next();
        state.ResumeTiming();
        if (!encode(false)) {
            state.SkipWithError("no picture");
            return;
        }
    }
    state.counters["fps_capacity"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes_pic"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.counters["slices"] = enc->threads();
}

void BM_Encode4K(benchmark::State& state) { encode_case(state, 3840, 2160); }
BENCHMARK(BM_Encode4K)
    ->ArgNames({"activity", "slices"})
    ->ArgsProduct({{0, 1}, {1, 2, 0}})
    ->Iterations(60)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_Encode1080(benchmark::State& state) { encode_case(state, 1920, 1080); }
BENCHMARK(BM_Encode1080)
    ->ArgNames({"activity", "slices"})
    ->ArgsProduct({{0, 1, 2}, {1}})
    ->Iterations(90)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// A screen that changes all over at every picture: how many pictures are IDR.
void BM_Keyframes(benchmark::State& state) {
    VirtualDisplay x("1280x720x24");
    if (x.name().empty()) {
        state.SkipWithError("no virtual X server");
        return;
    }
    for (auto _ : state)
        report(state, run_stream(x.name(), 1280, 720, Drawing::Everything, true, {}, seconds_per_case()));
}
BENCHMARK(BM_Keyframes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

double status_mb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size()) / 1024.0;
    return 0;
}

// Args: height. The stream runs in a child so that each case starts afresh.
void BM_Memory(benchmark::State& state) {
    const auto h = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t w = h * 16 / 9;
    VirtualDisplay x(std::to_string(w) + "x" + std::to_string(h) + "x24");
    if (x.name().empty()) {
        state.SkipWithError("no virtual X server");
        return;
    }
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            double figures[2] = {status_mb("VmRSS:"), 0};
            (void)run_stream(x.name(), w, h, Drawing::Typing, true, {}, std::min(seconds_per_case(), 3.0));
            figures[1] = status_mb("VmHWM:");
            (void)!write(fds[1], figures, sizeof figures);
            _exit(0);
        }
        close(fds[1]);
        double figures[2] = {0, 0};
        const bool got = read(fds[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
        close(fds[0]);
        waitpid(child, nullptr, 0);
        if (!got) {
            state.SkipWithError("the child gave no figures");
            return;
        }
        state.SetIterationTime(1);
        state.counters["base_mb"] = figures[0];
        state.counters["rss_mb"] = figures[1];
    }
}
BENCHMARK(BM_Memory)->ArgNames({"height"})->Args({720})->Args({1080})->Args({2160})->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
