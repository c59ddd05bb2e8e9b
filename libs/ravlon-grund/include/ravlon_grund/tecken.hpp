#pragma once
// UTF-8 one character at a time: the one decoding of it, and the checking,
// cleaning, counting and cutting built on it.
//
// A broken sequence is the longest start of one that could still have become
// a character (at least one byte: a byte that starts nothing, an overlong
// form, a surrogate, a value above U+10FFFF or a sequence cut short). It
// counts as one character and is cleaned to one U+FFFD, as Unicode
// recommends, so every caller sees the same number of characters in the same
// bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravlon_grund::tecken {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Step {
    char32_t cp;      // U+FFFD for a broken sequence
    std::size_t len;  // bytes taken, at least 1
    bool valid;
};

// The character at the start of `text`, which must not be empty.
Step next(std::string_view text);

// Calls f(cp, bytes) for each character of `text`.
template <typename F>
void for_each(std::string_view text, F&& f) {
    while (!text.empty()) {
        const Step st = next(text);
        f(st.cp, text.substr(0, st.len));
        text.remove_prefix(st.len);
    }
}

bool is_valid(std::string_view bytes);
bool is_valid(std::span<const std::uint8_t> bytes);

// Valid text as it is; each broken sequence becomes U+FFFD.
std::string cleaned(std::string_view bytes);

// The number of characters.
std::size_t count(std::string_view text);

// The first `chars` characters (all of them when there are fewer).
std::string_view first_chars(std::string_view text, std::size_t chars);

// The longest start of at most `bytes` bytes that ends between two characters.
std::string_view first_bytes(std::string_view text, std::size_t bytes);

// Unicode White_Space.
bool is_white_space(char32_t c);

// A character of a token the server gives us to keep (the reconnect key):
// visible ASCII, 0x21 to 0x7e. The reader and the log's masking both use it.
constexpr bool is_token_char(char c) { return c > ' ' && c < '\x7f'; }

// A control character (general category Cc): C0, DEL and C1.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace ravlon_grund::tecken
