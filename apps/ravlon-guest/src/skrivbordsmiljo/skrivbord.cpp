#include "skrivbordsmiljo/skrivbord.hpp"

#include "ravlon_plattform/tangentbord.hpp"

namespace ravlon_guest::skrivbord {

LockKeys key_toggled() { return key_toggled_on(nullptr); }

LockKeys key_toggled_on(const char* display_name) {
    const auto keys = ravlon_plattform::tangentbord::lock_keys(display_name);
    return LockKeys{keys.caps, keys.num};
}

void follow_input_desktop() {}

std::optional<std::string> desktop_name() { return std::string("Default"); }

}  // namespace ravlon_guest::skrivbord
