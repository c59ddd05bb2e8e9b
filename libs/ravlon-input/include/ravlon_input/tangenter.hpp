#pragma once
// The technician's keys, PC scan-code set 1 make codes with the E0 prefix as
// the extended flag, as X keycodes. Xvfb and Xorg's evdev keymaps number keys
// by the kernel's codes plus 8.

#include <cstdint>
#include <optional>

namespace ravlon_input::tangenter {

// None for a code no key has (the injection then refuses the key).
std::optional<std::uint8_t> x_keycode(std::uint16_t scancode, bool extended);

}  // namespace ravlon_input::tangenter
