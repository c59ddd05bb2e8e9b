#include "ravlon_video/lib.hpp"

namespace ravlon_video {

std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> bytes) {
    std::vector<std::size_t> starts;
    for (std::size_t j = 0; j + 3 <= bytes.size();) {
        if (bytes[j] == 0 && bytes[j + 1] == 0 && bytes[j + 2] == 1) {
            starts.push_back(j + 3);
            j += 3;
        } else {
            ++j;
        }
    }
    std::vector<std::span<const std::uint8_t>> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t start = starts[k];
        std::size_t end = bytes.size();
        if (k + 1 < starts.size()) {
            end = starts[k + 1] - 3;
            while (end > start && bytes[end - 1] == 0) --end;
        }
        if (end > start) units.push_back(bytes.subspan(start, end - start));
    }
    return units;
}

std::optional<std::vector<std::uint8_t>> extract_parameter_sets(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    bool has_sps = false;
    for (auto unit : nal_units(bytes)) {
        const std::uint8_t type = unit[0] & 0x1F;
        if (type != 7 && type != 8) continue;
        has_sps = has_sps || type == 7;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    if (!has_sps) return std::nullopt;
    return out;
}

bool contains_nal_type(std::span<const std::uint8_t> bytes, std::uint8_t type) {
    for (auto unit : nal_units(bytes))
        if ((unit[0] & 0x1F) == type) return true;
    return false;
}

}  // namespace ravlon_video
