#pragma once
// The X window tree as the protection of the program's own windows needs it:
// the pointer and the window under it, a window's top-level client window,
// the focus, and 64-bit values in window properties of our own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::fonstertrad {

using ravlon_grund::Result;

using WindowId = std::uint64_t;  // an X window id; 0 is none

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

// One connection to the display, used from one thread. A window that
// vanishes while it is asked about reads as absent, never as an error that
// ends the process.
class WindowTree {
public:
    // `display_name` null: DISPLAY.
    static Result<std::unique_ptr<WindowTree>> open(const char* display_name = nullptr);
    virtual ~WindowTree() = default;

    // The pointer in root coordinates.
    virtual std::optional<Point> pointer() = 0;
    // The deepest window under the pointer; none over the bare root.
    virtual std::optional<WindowId> window_at_pointer() = 0;
    // The top-level window `w` belongs to: the client window (the one with
    // WM_STATE) under the same child of the root, or that child when no
    // window manager marks one. `w` itself when it is such a child.
    virtual WindowId top_level(WindowId w) = 0;
    // `root_point` in `w`'s own coordinates; none when `w` is gone.
    virtual std::optional<Point> to_window(WindowId w, Point root_point) = 0;
    // The window with the keyboard focus (or the window manager's active
    // window when the focus is the root or follows the pointer).
    virtual std::optional<WindowId> focus() = 0;

    // A 64-bit value as two CARDINALs, low half first. None: not present.
    virtual std::optional<std::uint64_t> get_value(WindowId w, std::string_view name) = 0;
    virtual bool set_value(WindowId w, std::string_view name, std::uint64_t value) = 0;
    virtual bool remove_value(WindowId w, std::string_view name) = 0;

    // The top-level client windows whose _NET_WM_PID is `pid`.
    virtual std::vector<WindowId> windows_of_process(std::int32_t pid) = 0;
};

}  // namespace ravlon_plattform::fonstertrad
