#include "ravlon_input/tangenter.hpp"

#include <array>
#include <utility>

namespace ravlon_input::tangenter {
namespace {

// X keycodes sit 8 above the kernel's key codes.
constexpr std::uint8_t kOffset = 8;

// Set 1 without the prefix equals the kernel's numbering from Esc (0x01) to
// F12 (0x58).
constexpr std::uint16_t kFirstPlain = 0x01;
constexpr std::uint16_t kLastPlain = 0x58;

// The E0 codes: the keys a 101-key board doubled (right Ctrl and Alt, the
// arrows and the block above them, keypad Enter and /) and the Windows and
// media keys. Kernel key codes.
constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 28> kExtended{{
    {0x10, 165},  // previous track
    {0x19, 163},  // next track
    {0x1C, 96},   // keypad Enter
    {0x1D, 97},   // right Ctrl
    {0x20, 113},  // mute
    {0x22, 164},  // play/pause
    {0x24, 166},  // stop
    {0x2E, 114},  // volume down
    {0x30, 115},  // volume up
    {0x35, 98},   // keypad /
    {0x37, 99},   // Print Screen
    {0x38, 100},  // right Alt (AltGr)
    {0x45, 69},   // Num Lock, as Windows reports it
    {0x46, 119},  // Break (Ctrl+Pause)
    {0x47, 102},  // Home
    {0x48, 103},  // Up
    {0x49, 104},  // Page Up
    {0x4B, 105},  // Left
    {0x4D, 106},  // Right
    {0x4F, 107},  // End
    {0x50, 108},  // Down
    {0x51, 109},  // Page Down
    {0x52, 110},  // Insert
    {0x53, 111},  // Delete
    {0x5B, 125},  // left Windows
    {0x5C, 126},  // right Windows
    {0x5D, 127},  // menu
    {0x5E, 116},  // power
}};

}  // namespace

std::optional<std::uint8_t> x_keycode(std::uint16_t scancode, bool extended) {
    if (!extended) {
        if (scancode < kFirstPlain || scancode > kLastPlain) return std::nullopt;
        return static_cast<std::uint8_t>(scancode + kOffset);
    }
    for (auto [code, key] : kExtended)
        if (code == scancode) return static_cast<std::uint8_t>(key + kOffset);
    return std::nullopt;
}

}  // namespace ravlon_input::tangenter
