#include "ravlon_video/lib.hpp"

#include <cstring>

namespace ravlon_video {

std::size_t next_unit_start(std::span<const std::uint8_t> bytes, std::size_t from) {
    // The first 00 00 01 at j ≥ from is the first 01 at p ≥ from + 2 behind two zeros.
    const std::size_t n = bytes.size();
    const std::uint8_t* b = bytes.data();
    for (std::size_t p = from + 2; p < n;) {
        const void* hit = std::memchr(b + p, 1, n - p);
        if (hit == nullptr) break;
        p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b);
        if (b[p - 1] == 0 && b[p - 2] == 0) return p + 1;
        ++p;
    }
    return kNoUnit;
}

std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> bytes) {
    std::vector<std::span<const std::uint8_t>> units;
    for_each_nal_unit(bytes, [&](std::span<const std::uint8_t> unit) { units.push_back(unit); });
    return units;
}

bool extract_parameter_sets_into(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
    bool has_sps = false;
    for_each_nal_unit(bytes, [&](std::span<const std::uint8_t> unit) { has_sps = has_sps || (unit[0] & 0x1F) == 7; });
    if (!has_sps) return false;
    out.clear();
    for_each_nal_unit(bytes, [&](std::span<const std::uint8_t> unit) {
        const std::uint8_t type = unit[0] & 0x1F;
        if (type != 7 && type != 8) return;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    });
    return true;
}

std::optional<std::vector<std::uint8_t>> extract_parameter_sets(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    if (!extract_parameter_sets_into(bytes, out)) return std::nullopt;
    return out;
}

bool contains_nal_type(std::span<const std::uint8_t> bytes, std::uint8_t type) {
    bool found = false;
    for_each_nal_unit(bytes, [&](std::span<const std::uint8_t> unit) { found = found || (unit[0] & 0x1F) == type; });
    return found;
}

}  // namespace ravlon_video
