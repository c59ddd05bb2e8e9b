#pragma once
// A modal error box with no owner window: the customer's last word from a
// crashed program. It uses plain Xlib only (no toolkit, no GL), so that it
// still works when the rest of the program is in a broken state.

#include <string_view>

namespace ravlon_plattform::felruta {

// Blocks until the customer closes the box. Without a display the text goes to
// standard error.
void show_error_box(std::string_view text, std::string_view caption);

}  // namespace ravlon_plattform::felruta
