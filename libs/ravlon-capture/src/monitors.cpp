/*
 * Reads the X display's monitors through the platform layer and turns them into a numbered,
 * ordered list. list_monitors converts each monitor into an edge-based raw record without a scale.
 * build_list skips unreadable entries, fills in sizes and defaults, and sorts the result with
 * compare_monitors.
 */
#include "ravlon_capture/monitors.hpp"

#include <algorithm>

#include <fmt/format.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/monitorer.hpp"

namespace ravlon_capture::monitors {
namespace {
constexpr const char* kTarget = "ravlon_capture::monitors";
}

// The primary monitor comes first, then the rest by left edge, then by top edge. The stable sort
// keeps read order for monitors at the same position.
bool compare_monitors(const MonitorInfo& a, const MonitorInfo& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.left != b.left) return a.left < b.left;
    return a.top < b.top;
}

std::vector<MonitorInfo> build_list(const std::vector<std::optional<RawMonitor>>& raw) {
    std::vector<MonitorInfo> list;
    for (const auto& r : raw) {
        if (!r) {
            LOG_WARN(kTarget, "kunde inte läsa av en skärm, hoppar över den");
            continue;
        }
        MonitorInfo m;
        // The index is given in read order before sorting, so it does not follow sorted position.
        // Names default to a 1-based "Skärm n". A missing scale, or one below 1, becomes 100. A
        // reversed edge pair gives size 0.
        m.index = static_cast<std::uint32_t>(list.size());
        m.name = r->name.empty() ? fmt::format("Skärm {}", m.index + 1) : r->name;
        m.width = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{r->right} - r->left, 0));
        m.height = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{r->bottom} - r->top, 0));
        m.left = r->left;
        m.top = r->top;
        m.scale = (r->scale && *r->scale >= 1) ? *r->scale : 100;
        m.primary = r->primary;
        list.push_back(std::move(m));
    }
    std::stable_sort(list.begin(), list.end(), compare_monitors);
    return list;
}

capture::CaptureResult<std::vector<MonitorInfo>> list_monitors(const char* display_name) {
    auto read = ravlon_plattform::monitorer::read_monitors(display_name);
    if (!read) return tl::unexpected(capture::CaptureError::enumeration(read.error().display()));
    std::vector<std::optional<RawMonitor>> raw;
    for (const auto& m : *read) {
        // X keeps no scale per monitor: unknown, which counts as 100.
        raw.push_back(RawMonitor{m.name, m.left, m.top, m.left + m.width, m.top + m.height, std::nullopt, m.primary});
    }
    auto list = build_list(raw);
    // An empty list, whether none were read or all were unreadable, is reported as no monitors
    // rather than as success.
    if (list.empty()) return tl::unexpected(capture::CaptureError::no_monitors());
    return list;
}

}  // namespace ravlon_capture::monitors
