// Encode and decode throughput of the message codec: one large tile frame,
// and a burst of small input events.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ravlon_proto/meddelanden.hpp"

namespace proto = ravlon_proto::proto;
using proto::Bytes;

namespace {

// A full 1920x1080 picture as 128x128 tiles of about 4 KiB each.
proto::TileFrame large_frame() {
    proto::TileFrame f{0, 1, 33, true, 1920, 1080, {}};
    for (std::uint32_t y = 0; y < 1080; y += 128) {
        for (std::uint32_t x = 0; x < 1920; x += 128) {
            Bytes data(4096);
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + x + y);
            f.tiles.push_back(proto::Tile{x, y, 128, 128, proto::TileEncoding::WebpLossy, std::move(data)});
        }
    }
    return f;
}

std::vector<proto::InputEvent> input_burst() {
    std::vector<proto::InputEvent> burst;
    for (int i = 0; i < 1000; ++i) {
        const float t = static_cast<float>(i) / 1000.0f;
        switch (i % 4) {
            case 0: burst.emplace_back(proto::input::MouseMove{{t, 1.0f - t}}); break;
            case 1: burst.emplace_back(proto::input::MouseButton{proto::PointerButton::Left, i % 8 == 1, {t, t}}); break;
            case 2: burst.emplace_back(proto::input::MouseScroll{0, -1, {t, 0.5f}}); break;
            default: burst.emplace_back(proto::input::Key{{static_cast<std::uint16_t>(i % 0x58), false, true}}); break;
        }
    }
    return burst;
}

void BM_EncodeTileFrame(benchmark::State& state) {
    const auto frame = large_frame();
    Bytes out;
    for (auto _ : state) {
        out.clear();
        proto::encode_tile_frame(frame, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_EncodeTileFrame);

void BM_DecodeTileFrame(benchmark::State& state) {
    Bytes wire;
    proto::encode_tile_frame(large_frame(), wire);
    for (auto _ : state) {
        auto f = proto::decode_tile_frame(wire);
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_DecodeTileFrame);

void BM_EncodeInputBurst(benchmark::State& state) {
    const auto burst = input_burst();
    Bytes out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& e : burst) {
            out.clear();
            proto::encode_input_event(e, out);
            bytes += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(burst.size()));
}
BENCHMARK(BM_EncodeInputBurst);

void BM_DecodeInputBurst(benchmark::State& state) {
    std::vector<Bytes> wire;
    std::size_t bytes = 0;
    for (const auto& e : input_burst()) {
        wire.emplace_back();
        proto::encode_input_event(e, wire.back());
        bytes += wire.back().size();
    }
    for (auto _ : state) {
        for (const auto& w : wire) {
            auto e = proto::decode_input_event(w);
            benchmark::DoNotOptimize(e);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_DecodeInputBurst);

}  // namespace

BENCHMARK_MAIN();
