/*
 * Maps the regulation state to a lossy-tile quality and picks percentiles for the video summary.
 */
#include "ravlon_stream/kvalitet.hpp"

#include <algorithm>
#include <vector>

namespace ravlon_stream::kvalitet {

float tile_quality(const qos::QosState& state, qos::Clock::time_point now) {
    const auto base = static_cast<float>(qos::kBaseQuality[std::min<std::uint8_t>(state.level, 2)]);
    if (!qos::is_recent(state.last_report, now)) return base;
    // Balanced (base 75) with factor 0.5 gives 35 + 40 × 0.5 = 55; factor 0 gives 35 at every
    // level.
    return 35.0F + std::max(base - 35.0F, 0.0F) * std::clamp(state.factor, 0.0F, 1.0F);
}

std::uint32_t percentile(std::span<const std::uint32_t> values, std::uint32_t p) {
    if (values.empty()) return 0;
    std::vector<std::uint32_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    // Five values at p 50 give index 50 × 4 / 100 = 2, the middle one.
    const std::uint64_t index = std::uint64_t{std::min<std::uint32_t>(p, 100)} * (sorted.size() - 1) / 100;
    return sorted[index];
}

}  // namespace ravlon_stream::kvalitet
