#pragma once
// The customer's lock keys and the desktop that receives input.

#include <optional>
#include <string>

#include "styrloop/styrloop_skrivbord.hpp"

namespace ravlon_guest::skrivbord {

// The control loop's type: the loop reads them through its port.
using styrloop::LockKeys;

// Caps Lock and Num Lock as the keyboard's indicators show them on the X
// display of DISPLAY; both off when there is none.
LockKeys key_toggled();
// The same on a named display (tests); both off when it cannot be opened.
LockKeys key_toggled_on(const char* display_name);

// X has one desktop for input and output, so the injecting thread is always
// on it: nothing to do.
void follow_input_desktop();

// The name of the one desktop.
std::optional<std::string> desktop_name();

}  // namespace ravlon_guest::skrivbord
