#pragma once
// Fake input on the X display (XTest): pointer motion, buttons and keys, as
// if they came from the devices; and the monitors the positions fall on.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/omrade.hpp"

namespace ravlon_plattform::inmatning {

using ravlon_grund::Result;
using ravlon_plattform::Area;

// One fake device event. `code` is the X button number (1 left, 2 middle,
// 3 right, 4..7 the wheels, 8 back, 9 forward) or the X keycode.
struct Action {
    enum class Kind : std::uint8_t { Motion, Button, Key };
    Kind kind = Kind::Motion;
    std::int32_t x = 0;  // Motion: root pixels
    std::int32_t y = 0;
    std::uint32_t code = 0;
    bool down = false;
    bool operator==(const Action&) const = default;
};

// One connection to the display, used from one thread.
class Injector {
public:
    // `display_name` null: DISPLAY. Fails when the display cannot be opened
    // or has no XTest.
    static Result<std::unique_ptr<Injector>> open(const char* display_name = nullptr);
    virtual ~Injector() = default;

    // The RandR monitors, read again on every call: monitors come and go.
    virtual std::vector<Area> monitors() = 0;
    // The root window.
    virtual Area screen() = 0;
    // Sends the actions in order and waits until the server has handled
    // them; answers how many it took before the first it refused.
    virtual std::size_t perform(std::span<const Action> actions) = 0;
};

}  // namespace ravlon_plattform::inmatning
