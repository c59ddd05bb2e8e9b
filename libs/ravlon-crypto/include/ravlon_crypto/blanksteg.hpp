#pragma once
// Unicode white space in UTF-8 text, for the line rules of session
// descriptions (trimming, splitting at runs of blanks). Bytes that are no
// white-space character, invalid UTF-8 among them, are ordinary text.

#include <cstddef>
#include <string_view>
#include <vector>

namespace ravlon_crypto::blanksteg {

// The byte length of the white-space character that starts at `pos`, or 0.
std::size_t space_at(std::string_view text, std::size_t pos);
// The byte length of the white-space character that ends the text, or 0.
std::size_t space_before_end(std::string_view text);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The pieces between runs of white space; empty pieces are not kept.
std::vector<std::string_view> split(std::string_view text);

}  // namespace ravlon_crypto::blanksteg
