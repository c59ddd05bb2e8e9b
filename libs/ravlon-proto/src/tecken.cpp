/*
 * Decodes one UTF-8 character at a time and tests characters for Unicode white space.
 */
#include "tecken.hpp"

namespace ravlon_proto::tecken {

Step next(std::string_view s) {
    // s must be non-empty: s[0] is read unchecked.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A stray continuation byte (10xxxxxx) or a byte from F8 up starts no sequence.
        return {U'\uFFFD', 1, false};
    }
    // A lead byte whose sequence runs past the end, such as a final E2, consumes only itself.
    if (s.size() < len) return {U'\uFFFD', 1, false};
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {U'\uFFFD', 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum of 0x80), surrogates
    // such as ED A0 80, and F4 90 80 80, which decodes to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {U'\uFFFD', 1, false};
    return {cp, len, true};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace ravlon_proto::tecken
