// The frame collector under pictures of 10,000 fragments, as a technician
// may send them: each packet's cost, with every picture whole and with one
// fragment early in each picture lost for good (the pending packets then
// reach the limit, and the holes time out while the packets keep coming).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "ravlon_transport/bildsamlare/bildsamlare.hpp"

namespace {

namespace bs = ravlon_transport::bildsamlare;
using namespace std::chrono_literals;

constexpr int kFragments = 10000;
// A fragment every 100 µs: a picture a second.
constexpr auto kSpacing = 100us;

void tenthousand_fragment_pictures(benchmark::State& state, bool holes) {
    bs::Bildsamlare collector;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    auto next_tick = now;
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    const std::vector<std::uint8_t> start{0x7C, 0x85, 0xAA, 0xAA}, middle{0x7C, 0x05, 0xAA, 0xAA},
        end{0x7C, 0x45, 0xAA, 0xAA};
    std::int64_t packets = 0;
    for (auto _ : state) {
        ts += 3000;
        for (int i = 0; i < kFragments; ++i, ++seq) {
            now += kSpacing;
            if (now >= next_tick) {
                collector.tick(now);
                next_tick = now + bs::kTick;
            }
            if (holes && i == 3) continue;
            const bool last = i == kFragments - 1;
            collector.store({seq, ts, last, i == 0 ? start : (last ? end : middle)}, now);
            ++packets;
            while (auto frame = collector.pop_ready()) benchmark::DoNotOptimize(frame);
        }
    }
    state.SetItemsProcessed(packets);
}

void BM_TenThousandFragmentPicturesWhole(benchmark::State& state) { tenthousand_fragment_pictures(state, false); }
void BM_TenThousandFragmentPicturesEachWithAHole(benchmark::State& state) {
    tenthousand_fragment_pictures(state, true);
}
BENCHMARK(BM_TenThousandFragmentPicturesWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenThousandFragmentPicturesEachWithAHole)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
