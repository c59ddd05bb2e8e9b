#pragma once
// The monitors of the X display: its connected outputs that show a picture
// (XRandR), and the size of the whole screen.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::monitorer {

using ravlon_grund::Result;

struct Monitor {
    std::string name;  // the output's name, as the X server gives it
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    bool primary = false;
    bool internal = false;  // a built-in panel (a laptop's own screen)

    bool operator==(const Monitor&) const = default;
};

struct Layout {
    // In the server's order; empty on a server without RandR outputs.
    std::vector<Monitor> monitors;
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
};

// Reads the layout of `display_name` (null: DISPLAY). An error when the
// display cannot be opened. One connection per call: a kept one would take
// the process down with it if the X server went away in between.
Result<Layout> read_layout(const char* display_name = nullptr);

// A monitor as XRandR 1.5 lists it: every output's area, and the virtual
// monitors a client set (what the technician picks from).
struct RandrMonitor {
    std::string name;  // the monitor's atom name
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool primary = false;
};

// The monitors of `display_name` (null: DISPLAY) in the server's order; an
// error when the display cannot be opened or has no RandR 1.5.
Result<std::vector<RandrMonitor>> read_monitors(const char* display_name = nullptr);

// Whether an output of this name is a built-in panel (eDP, LVDS, DSI).
bool is_internal_output_name(std::string_view name);

}  // namespace ravlon_plattform::monitorer
