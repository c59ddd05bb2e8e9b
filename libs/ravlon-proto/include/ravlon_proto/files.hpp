#pragma once
// Cleaning a file name received from the technician before it touches the disk.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ravlon_proto::proto {

// The longest cleaned name, in UTF-8 bytes: with the 12-byte ".ravlon-part"
// suffix of a partial file it stays within Linux's 255-byte name limit.
inline constexpr std::size_t kMaxFileNameBytes = 243;
// An ending longer than this (dot included, in characters) is no extension.
inline constexpr std::size_t kMaxExtensionChars = 32;
// Stands in for a name whose every character was cut away by the length limit.
inline constexpr std::string_view kFallbackFileStem = "fil";

// Keeps the last path component, trims white space and trailing dots, drops
// invisible formatting characters, replaces control characters and "*:<>?|
// with "_", prefixes "_" to reserved device names and cuts the name to
// kMaxFileNameBytes at a character boundary, keeping a short extension.
// None when nothing usable is left (empty, "." or "..").
std::optional<std::string> sanitize_file_name(std::string_view name);

}  // namespace ravlon_proto::proto
