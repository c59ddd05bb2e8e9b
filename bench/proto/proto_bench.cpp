// Encode and decode throughput of the message codec: one large tile frame,
// and a burst of small input events. Each encode case has a memcpy of the same
// bytes beside it in the same run, the bound an encoder can approach: compare
// the two lines' times, not the absolute figures, which move with the load.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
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
            case 1:
                burst.emplace_back(proto::input::MouseButton{proto::PointerButton::Left, i % 8 == 1, {t, t}});
                break;
            case 2: burst.emplace_back(proto::input::MouseScroll{0, -1, {t, 0.5f}}); break;
            default: burst.emplace_back(proto::input::Key{{static_cast<std::uint16_t>(i % 0x58), false, true}}); break;
        }
    }
    return burst;
}

// The frame's encoded bytes copied into a kept buffer: the floor for encoding it.
void BM_MemcpyTileFrame(benchmark::State& state) {
    Bytes wire;
    proto::encode_tile_frame(large_frame(), wire);
    Bytes out(wire.size());
    for (auto _ : state) {
        std::memcpy(out.data(), wire.data(), wire.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_MemcpyTileFrame);

// Into a buffer the sender keeps between frames.
void BM_EncodeTileFrame(benchmark::State& state) {
    const auto frame = large_frame();
    Bytes out;
    for (auto _ : state) {
        proto::encode_into(frame, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_EncodeTileFrame);

// Into a new buffer each time: what a caller that keeps none pays.
void BM_EncodeTileFrameNewBuffer(benchmark::State& state) {
    const auto frame = large_frame();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Bytes out = proto::encode(frame);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeTileFrameNewBuffer);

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

// Each event's encoded bytes copied into a kept buffer, one copy per event as
// a sender hands each message over on its own: the floor for the burst.
void BM_MemcpyInputBurst(benchmark::State& state) {
    std::vector<Bytes> wire;
    std::size_t bytes = 0;
    for (const auto& e : input_burst()) {
        wire.emplace_back();
        proto::encode_input_event(e, wire.back());
        bytes += wire.back().size();
    }
    Bytes out(proto::kDataChannelCeiling);
    for (auto _ : state) {
        for (const auto& w : wire) {
            std::memcpy(out.data(), w.data(), w.size());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_MemcpyInputBurst);

// As the input sender does it: each event checked against the data-channel
// ceiling and encoded into the one buffer it keeps.
void BM_EncodeInputBurst(benchmark::State& state) {
    const auto burst = input_burst();
    Bytes out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& e : burst) {
            auto sent = proto::encode_for_data_channel(e, out);
            benchmark::DoNotOptimize(sent);
            bytes += out.size();
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(burst.size()));
}
BENCHMARK(BM_EncodeInputBurst);

// The same with a new buffer per event, as encode_for_data_channel(e) gives.
void BM_EncodeInputBurstNewBuffers(benchmark::State& state) {
    const auto burst = input_burst();
    for (auto _ : state) {
        for (const auto& e : burst) {
            auto bytes = proto::encode_for_data_channel(e);
            benchmark::DoNotOptimize(bytes);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(burst.size()));
}
BENCHMARK(BM_EncodeInputBurstNewBuffers);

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
