#pragma once
// A rectangle of root-window pixels, as the screen picture and the fake input
// both measure the X screen.

#include <cstdint>

namespace ravlon_plattform {

struct Area {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Area&) const = default;
};

}  // namespace ravlon_plattform
