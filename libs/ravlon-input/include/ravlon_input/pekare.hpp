#pragma once
// Pointer positions: the absolute input scale 0..65535 over the whole desktop
// (all monitors together) as a root-window pixel.

#include <cstdint>
#include <span>

#include "ravlon_plattform/inmatning.hpp"

namespace ravlon_input::pekare {

using Area = ravlon_plattform::inmatning::Area;

struct Pixel {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Pixel&) const = default;
};

// The bounding box of `monitors`; `fallback` when there are none.
Area desktop_of(std::span<const Area> monitors, Area fallback);

// 0 is the desktop's first pixel, 65535 its last: scaled by the size over
// 65536, the way the absolute scale divides a desktop.
Pixel to_pixel(std::uint16_t x, std::uint16_t y, const Area& desktop);

}  // namespace ravlon_input::pekare
