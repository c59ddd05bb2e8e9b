/*
 * Decodes and checks UTF-8. next reads one sequence from the front of a view and gives its code
 * point, byte length and validity; the other functions walk a text by repeated calls to next. An
 * invalid step yields U+FFFD and a length of at least one byte, so every walk advances. cleaned
 * swaps each invalid step for kReplacement, and first_chars and first_bytes cut only at step
 * boundaries.
 */
#include "ravlon_grund/tecken.hpp"

namespace ravlon_grund::tecken {
namespace {

struct Lead {
    std::size_t len;                     // 0: the byte starts no sequence
    unsigned char second_lo, second_hi;  // the second byte's allowed range
};

// The narrow ranges of the second byte keep out overlong forms, surrogates
// and values above U+10FFFF.
Lead lead(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

Step next(std::string_view text) {
    // `text` must not be empty: the first byte is read unchecked.
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) return {c, 1, true};
    const Lead l = lead(c);
    if (l.len == 0) return {U'\uFFFD', 1, false};
    // The lead's payload bits: 5, 4 or 3 of them.
    char32_t cp = c & (0x7Fu >> l.len);
    for (std::size_t i = 1; i < l.len; ++i) {
        // In a truncated sequence, the lead and the continuation bytes seen so far form one
        // invalid step.
        if (i >= text.size()) return {U'\uFFFD', i, false};
        const auto b = static_cast<unsigned char>(text[i]);
        const unsigned char lo = i == 1 ? l.second_lo : 0x80;
        const unsigned char hi = i == 1 ? l.second_hi : 0xBF;
        // The offending byte is not consumed, so the next step decodes it afresh. For E0 80 the
        // second byte is below A0 (an overlong form), and the step is one byte long.
        if (b < lo || b > hi) return {U'\uFFFD', i, false};
        // For C3 A9: cp starts at 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {cp, l.len, true};
}

bool is_valid(std::string_view bytes) {
    while (!bytes.empty()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(bytes[0]) < 0x80) {
            bytes.remove_prefix(1);
            continue;
        }
        const Step st = next(bytes);
        if (!st.valid) return false;
        bytes.remove_prefix(st.len);
    }
    return true;
}

bool is_valid(std::span<const std::uint8_t> bytes) {
    return is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string cleaned(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Step st = next(bytes);
        // Each invalid step becomes one replacement, so a two-byte remnant of a three-byte
        // sequence yields a single one.
        out += st.valid ? bytes.substr(0, st.len) : kReplacement;
        bytes.remove_prefix(st.len);
    }
    return out;
}

std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for_each(text, [&](char32_t, std::string_view) { ++n; });
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t chars) {
    std::size_t end = 0;
    // An invalid step counts as one character.
    for (std::size_t n = 0; n < chars && end < text.size(); ++n) end += next(text.substr(end)).len;
    return text.substr(0, end);
}

std::string_view first_bytes(std::string_view text, std::size_t bytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t len = next(text.substr(end)).len;
        // A sequence that would cross the limit is left out whole, so "a\xC3\xA9" with a limit of
        // 2 bytes gives "a".
        if (end + len > bytes) break;
        end += len;
    }
    return text.substr(0, end);
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace ravlon_grund::tecken
