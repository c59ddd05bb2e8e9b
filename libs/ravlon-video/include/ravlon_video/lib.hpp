#pragma once
// Annex-B scanning shared by the encoder and the decoder.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ravlon_video {

// The NAL units of an Annex-B stream, without their start codes. A unit ends at
// the next start code with its trailing zero bytes removed; empty units are left out.
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> bytes);

// Every SPS (7) and PPS (8) in input order, each behind 00 00 00 01; nothing
// when there is no SPS.
std::optional<std::vector<std::uint8_t>> extract_parameter_sets(std::span<const std::uint8_t> bytes);

// Whether a non-empty unit has the given type (first byte & 0x1F).
bool contains_nal_type(std::span<const std::uint8_t> bytes, std::uint8_t type);

}  // namespace ravlon_video
