/*
 * Finds and strips whitespace in UTF-8 text without decoding it. The ASCII blanks count as one
 * byte each, and the longer whitespace characters are matched byte for byte against a fixed list
 * of whole encoded characters. space_at and space_before_end give the byte length of one blank at
 * a position or at the end, and trim and split are built only on them. Bytes that match nothing,
 * broken UTF-8 among them, are never whitespace.
 */
#include "ravlon_grund/blanksteg.hpp"

#include <array>

namespace ravlon_grund::blanksteg {
namespace {

// The White_Space characters beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> wide_spaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Tab through carriage return covers tab, line feed, vertical tab, form feed and carriage return.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Gives the byte length of the blank at pos, or 0 when there is none or pos is at or past the end.
std::size_t space_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    if (ascii_space(text[pos])) return 1;
    const auto rest = text.substr(pos);
    for (auto w : wide_spaces)
        if (rest.starts_with(w)) return w.size();
    return 0;
}

std::size_t space_before_end(std::string_view text) {
    if (text.empty()) return 0;
    // Takes at most one character off the end per call, and trim_end loops on it.
    if (ascii_space(text.back())) return 1;
    // A lead byte is never a continuation byte, so a match at the end is a
    // whole character.
    for (auto w : wide_spaces)
        if (text.ends_with(w)) return w.size();
    return 0;
}

std::string_view trim_start(std::string_view text) {
    while (auto n = space_at(text, 0)) text.remove_prefix(n);
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (auto n = space_before_end(text)) text.remove_suffix(n);
    return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Runs of blanks give no empty pieces: "a  b " splits into "a" and "b".
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0, start = 0;
    while (pos < text.size()) {
        if (auto n = space_at(text, pos)) {
            if (pos > start) out.push_back(text.substr(start, pos - start));
            pos += n;
            start = pos;
        } else {
            // Stepping a single byte never lands a match inside a character, since every list
            // entry begins with a lead byte and ASCII bytes never occur inside a multi-byte
            // character.
            ++pos;
        }
    }
    // Keeps the last piece when the text does not end in a blank.
    if (pos > start) out.push_back(text.substr(start, pos - start));
    return out;
}

}  // namespace ravlon_grund::blanksteg
