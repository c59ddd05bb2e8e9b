/*
 * Renders an Error's chain: display joins message() with the other entries, walked from the back,
 * using ": ". debug_form puts them under "Caused by:" as indented lines.
 */
#include "ravlon_grund/error.hpp"

namespace ravlon_grund {

std::string Error::display() const {
    std::string out = message();
    // rbegin() + 1 needs chain_ to hold at least one entry.
    for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it) {
        out += ": ";
        out += *it;
    }
    return out;
}

std::string Error::debug_form() const {
    std::string out = message();
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it) {
            out += "\n    ";
            out += *it;
        }
    }
    return out;
}

}  // namespace ravlon_grund
