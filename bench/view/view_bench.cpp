// The technician's video on the customer's side: the frame collector over
// one picture's packets, and the decoder with and without the RGBA conversion.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "ravlon_transport/bildsamlare/bildsamlare.hpp"
#include "ravlon_video/lib.hpp"
#include "ravlon_video/mf.hpp"

#include "ravlon_view/krympning.hpp"
#include "ravlon_view/nv12.hpp"

namespace {

namespace mf = ravlon_video::mf;
namespace bs = ravlon_transport::bildsamlare;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kW = 1920, kH = 1080;

// A moving screen-like picture, BGRA.
Bytes picture(int frame) {
    Bytes px(std::size_t{kW} * kH * 4);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            auto* p = &px[(std::size_t{y} * kW + x) * 4];
            p[0] = static_cast<std::uint8_t>(x + frame * 4);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>((x / 64 + y / 64) % 2 ? 200 : 40);
            p[3] = 255;
        }
    return px;
}

// Thirty access units of 1080p, the first a keyframe.
const std::vector<Bytes>& units() {
    static const std::vector<Bytes> all = [] {
        std::vector<Bytes> out;
        auto enc = mf::new_h264_encoder(kW, kH, {30, 8000, 0, 70, mf::RateControlMode::Cbr, true});
        for (int f = 0; f < 30 && enc; ++f) {
            const Bytes px = picture(f);
            auto frame = mf::encode_frame(*enc, {std::chrono::milliseconds(33 * f), px, kW * 4, kW, kH}, f == 0);
            if (frame && *frame) out.push_back((*frame)->data);
        }
        return out;
    }();
    return all;
}

// Single NAL packets and FU-A of 1200 bytes.
std::vector<bs::RtpPacket> packetise(const Bytes& unit, std::uint16_t& seq, std::uint32_t ts) {
    std::vector<bs::RtpPacket> out;
    for (auto nal : ravlon_video::nal_units(unit)) {
        if (nal.size() <= 1200) {
            out.push_back({seq++, ts, false, Bytes(nal.begin(), nal.end())});
            continue;
        }
        for (std::size_t at = 1; at < nal.size(); at += 1200) {
            const std::size_t n = std::min<std::size_t>(1200, nal.size() - at);
            Bytes fu{static_cast<std::uint8_t>((nal[0] & 0x60) | 28), static_cast<std::uint8_t>(nal[0] & 0x1F)};
            if (at == 1) fu[1] |= 0x80;
            if (at + n == nal.size()) fu[1] |= 0x40;
            fu.insert(fu.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
                      nal.begin() + static_cast<std::ptrdiff_t>(at + n));
            out.push_back({seq++, ts, false, std::move(fu)});
        }
    }
    out.back().marker = true;
    return out;
}

void BM_CollectorJoinsAPicture(benchmark::State& state) {
    std::uint16_t seq = 0;
    const auto packets = packetise(units().front(), seq, 0);
    bs::Bildsamlare collector;
    const auto now = std::chrono::steady_clock::now();
    std::uint32_t ts = 0;
    for (auto _ : state) {
        ts += 3000;
        for (auto p : packets) {
            p.sequence = seq++;
            p.timestamp = ts;
            collector.store(std::move(p), now);
        }
        benchmark::DoNotOptimize(collector.pop_ready());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * units().front().size()));
}
BENCHMARK(BM_CollectorJoinsAPicture);

// With `fit`, converted at the size of a view that shows no more, into the
// last picture's buffer, as the decode thread does.
void decode(benchmark::State& state, bool convert, std::optional<ravlon_view::yta::ViewSize> fit = std::nullopt) {
    auto decoder = ravlon_view::nv12::new_h264_decoder();
    if (!decoder || units().empty()) {
        state.SkipWithError("no decoder or no stream");
        return;
    }
    std::size_t i = 0;
    std::vector<std::uint8_t> buffer;
    for (auto _ : state) {
        // The stream again from its keyframe, so every unit has its references.
        auto r = ravlon_view::nv12::decode_frame(*decoder, units()[i], convert, {fit, std::move(buffer)});
        benchmark::DoNotOptimize(r);
        if (r && *r) buffer = std::move((*r)->rgba);
        i = (i + 1) % units().size();
    }
}

void BM_Decode1080p(benchmark::State& state) { decode(state, false); }
void BM_DecodeAndConvert1080p(benchmark::State& state) { decode(state, true); }
void BM_DecodeAndConvert1080pFor720pView(benchmark::State& state) {
    decode(state, true, ravlon_view::yta::ViewSize{1280, 720});
}
BENCHMARK(BM_Decode1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndConvert1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndConvert1080pFor720pView)->Unit(benchmark::kMillisecond);

// The shrink alone, 1080p planes into a 1280 × 720 view and into one of 1366
// × 768 (boxes of uneven widths), on the decoder's pool of threads.
void shrink(benchmark::State& state, std::uint32_t dw, std::uint32_t dh) {
    Bytes y(std::size_t{kW} * kH), u(std::size_t{kW / 2} * (kH / 2)), v(u.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i * 7 + i / kW);
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = v[i] = static_cast<std::uint8_t>(i * 3);
    const std::size_t stride = (dw + 1) & ~1U;
    Bytes nv12(stride * (dh + (dh + 1) / 2));
    ravlon_video::farg::BandPool pool;
    ravlon_view::krympning::Shrinker shrinker;
    const ravlon_view::krympning::Source source{{y.data(), kW}, {u.data(), kW / 2}, {v.data(), kW / 2}, kW, kH};
    for (auto _ : state) {
        benchmark::DoNotOptimize(shrinker.shrink(source, {nv12.data(), stride, stride * dh, dw, dh}, pool));
        benchmark::ClobberMemory();
    }
}
void BM_Shrink1080pTo720p(benchmark::State& state) { shrink(state, 1280, 720); }
void BM_Shrink1080pTo1366x768(benchmark::State& state) { shrink(state, 1366, 768); }
BENCHMARK(BM_Shrink1080pTo720p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Shrink1080pTo1366x768)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
