#pragma once
// Bytes as hexadecimal text and back: two digits a byte, written in lower
// case, read in either case.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravlon_grund::hex {

std::string encode(std::span<const std::uint8_t> bytes);
// With `separator` between the bytes ("ab:cd").
std::string encode(std::span<const std::uint8_t> bytes, char separator);
// The bytes of a text, whatever they hold.
std::string encode(std::string_view bytes);

// None when the length is odd or a pair is not two hexadecimal digits.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace ravlon_grund::hex
