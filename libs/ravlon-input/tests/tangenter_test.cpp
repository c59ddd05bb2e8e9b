/*
 * Table check that x_keycode turns a keyboard scancode, plus a flag for the extended prefix, into
 * an X keycode. In the plain rows the result is the scancode plus 8, from Esc at 9 to F12 at 96.
 * The extended rows give their own codes. Codes outside the tables, prefixed codes that have no
 * extended meaning and values wider than a byte give no key.
 */
#include "ravlon_input/tangenter.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using ravlon_input::tangenter::x_keycode;

struct KeyCase {
    const char* name;
    std::uint16_t scancode;
    bool extended;
    // A negative value means x_keycode must return an empty optional.
    int keycode;  // -1: no key
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// X keycodes of Xvfb's and Xorg's evdev keymap.
const KeyCase kKeys[] = {
    {"Esc", 0x01, false, 9},
    {"digit 1", 0x02, false, 10},
    {"digit 0", 0x0B, false, 19},
    {"Tab", 0x0F, false, 23},
    {"letter Q", 0x10, false, 24},
    {"letter A", 0x1E, false, 38},
    {"letter M", 0x32, false, 58},
    {"Enter", 0x1C, false, 36},
    {"left Ctrl", 0x1D, false, 37},
    {"left Shift", 0x2A, false, 50},
    {"right Shift", 0x36, false, 62},
    {"left Alt", 0x38, false, 64},
    {"Space", 0x39, false, 65},
    {"Caps Lock", 0x3A, false, 66},
    {"Num Lock", 0x45, false, 77},
    {"keypad 7 (Home without Num Lock)", 0x47, false, 79},
    {"key left of Z on ISO boards", 0x56, false, 94},
    {"F12, the last plain code", 0x58, false, 96},
    {"keypad Enter", 0x1C, true, 104},
    {"right Ctrl", 0x1D, true, 105},
    {"keypad slash", 0x35, true, 106},
    {"Print Screen", 0x37, true, 107},
    {"AltGr", 0x38, true, 108},
    {"Home", 0x47, true, 110},
    {"Up", 0x48, true, 111},
    {"Page Up", 0x49, true, 112},
    {"Left", 0x4B, true, 113},
    {"Right", 0x4D, true, 114},
    {"End", 0x4F, true, 115},
    {"Down", 0x50, true, 116},
    {"Page Down", 0x51, true, 117},
    {"Insert", 0x52, true, 118},
    {"Delete", 0x53, true, 119},
    {"left Windows", 0x5B, true, 133},
    {"right Windows", 0x5C, true, 134},
    {"Menu", 0x5D, true, 135},
    {"mute", 0x20, true, 121},
    {"code 0", 0x00, false, -1},
    {"past F12", 0x59, false, -1},
    {"the prefixed fake Shift", 0x2A, true, -1},
    {"a letter with the prefix", 0x1E, true, -1},
    {"Windows key without the prefix", 0x5B, false, -1},
    {"beyond a byte", 0x11E, false, -1},
};

class ScancodeMap : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ScancodeMap, GivesTheXKeycode) {
    const auto& c = GetParam();
    const auto code = x_keycode(c.scancode, c.extended);
    if (c.keycode < 0) {
        EXPECT_FALSE(code.has_value());
    } else {
        // ASSERT stops the test here, so *code is never read from an empty optional.
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, c.keycode);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ScancodeMap, ::testing::ValuesIn(kKeys));

}  // namespace
