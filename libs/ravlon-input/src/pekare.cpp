/*
 * Maps pointer positions, given as 16-bit fractions of the desktop, onto pixels: desktop_of bounds
 * all monitors in one Area, then to_pixel scales each axis into that Area.
 */
#include "ravlon_input/pekare.hpp"

#include <algorithm>

namespace ravlon_input::pekare {

// Edges are kept in 64 bits so left plus width cannot overflow. Monitors {0,0,640,480} and
// {640,0,640,480} give {0,0,1280,480}. An empty list gives the fallback.
Area desktop_of(std::span<const Area> monitors, Area fallback) {
    if (monitors.empty()) return fallback;
    std::int64_t left = monitors.front().left, top = monitors.front().top;
    std::int64_t right = left + monitors.front().width, bottom = top + monitors.front().height;
    for (const Area& m : monitors) {
        left = std::min<std::int64_t>(left, m.left);
        top = std::min<std::int64_t>(top, m.top);
        right = std::max<std::int64_t>(right, std::int64_t{m.left} + m.width);
        bottom = std::max<std::int64_t>(bottom, std::int64_t{m.top} + m.height);
    }
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::uint32_t>(right - left),
            static_cast<std::uint32_t>(bottom - top)};
}

Pixel to_pixel(std::uint16_t x, std::uint16_t y, const Area& desktop) {
    const auto scale = [](std::uint16_t v, std::int32_t origin, std::uint32_t size) {
        // Dividing by 65536 keeps 65535 inside the area. For example, x 49152 on width 1280 gives
        // 960.
        return static_cast<std::int32_t>(origin + static_cast<std::int64_t>(v) * size / 65536);
    };
    return {scale(x, desktop.left, desktop.width), scale(y, desktop.top, desktop.height)};
}

}  // namespace ravlon_input::pekare
