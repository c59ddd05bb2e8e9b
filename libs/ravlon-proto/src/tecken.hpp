#pragma once
// UTF-8 stepping and the few Unicode properties this library needs.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ravlon_proto::tecken {

struct Step {
    char32_t cp;       // U+FFFD for a byte that starts no valid sequence
    std::size_t len;   // bytes consumed, at least 1
    bool valid;
};

// Decodes the character at the start of `s` (must be non-empty). Invalid,
// overlong, surrogate and out-of-range forms consume one byte.
Step next(std::string_view s);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Calls f(cp, bytes) for each character of s.
template <typename F>
void for_each(std::string_view s, F&& f) {
    while (!s.empty()) {
        Step st = next(s);
        f(st.cp, s.substr(0, st.len));
        s.remove_prefix(st.len);
    }
}

}  // namespace ravlon_proto::tecken
