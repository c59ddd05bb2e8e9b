#pragma once
// ravlon_grund — half-open ranges of rows (or any positions): sorted and joined.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ravlon_grund {

// [begin, end)
struct Range {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool operator==(const Range&) const = default;
};

// Sorts the ranges in place, drops empty ones, and joins those that overlap
// or lie at most `gap` apart. Allocates nothing.
inline void join_ranges(std::vector<Range>& ranges, std::uint32_t gap = 0) {
    std::erase_if(ranges, [](const Range& r) { return r.end <= r.begin; });
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (kept != 0 && std::uint64_t{ranges[i].begin} <= std::uint64_t{ranges[kept - 1].end} + gap)
            ranges[kept - 1].end = std::max(ranges[kept - 1].end, ranges[i].end);
        else
            ranges[kept++] = ranges[i];
    }
    ranges.resize(kept);
}

}  // namespace ravlon_grund
