#pragma once
// Tile quality from the regulation state, and percentiles for the video summary.

#include <chrono>
#include <cstdint>
#include <span>

#include "ravlon_stream/qos.hpp"

namespace ravlon_stream::kvalitet {

// Q[level] without a recent report; else 35 + max(Q − 35, 0) × factor (0..1).
float tile_quality(const qos::QosState& state, qos::Clock::time_point now);

// 0 for an empty list; else the sorted list's element at p × (count − 1) / 100
// (p above 100 counts as 100).
std::uint32_t percentile(std::span<const std::uint32_t> values, std::uint32_t p);

}  // namespace ravlon_stream::kvalitet
