#pragma once
// The one trimming of text: Unicode White_Space in UTF-8 (the ASCII blanks
// TAB, LF, VT, FF, CR and space, plus NEL, NBSP and the wide spaces), the set
// the session-description rules, file names and codes ask for, and a superset
// of every ASCII set a caller had before. Bytes that are no white-space
// character, invalid UTF-8 among them, are ordinary text.

#include <cstddef>
#include <string_view>
#include <vector>

namespace ravlon_grund::blanksteg {

// The byte length of the white-space character that starts at `pos`, or 0.
std::size_t space_at(std::string_view text, std::size_t pos);
// The byte length of the white-space character that ends the text, or 0.
std::size_t space_before_end(std::string_view text);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The pieces between runs of white space; empty pieces are not kept.
std::vector<std::string_view> split(std::string_view text);

}  // namespace ravlon_grund::blanksteg
