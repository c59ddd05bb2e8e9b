#pragma once
// The keyboard's lock keys as its indicators show them.

namespace ravlon_plattform::tangentbord {

struct LockKeys {
    bool caps = false;
    bool num = false;
    bool operator==(const LockKeys&) const = default;
};

// Caps Lock and Num Lock on `display_name` (null: DISPLAY), read from the XKB
// indicators; both off when the display cannot be opened.
LockKeys lock_keys(const char* display_name = nullptr);

}  // namespace ravlon_plattform::tangentbord
