#pragma once
// ravlon_update::version: dotted decimal versions and their order.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ravlon_update::version {

// The numeric parts of a version text ("1.10.2" -> 1, 10, 2); surrounding
// white space is ignored, each part may carry one leading "+". None when any
// part is empty, not decimal or beyond 64 bits.
std::optional<std::vector<std::uint64_t>> parse_parts(std::string_view text);

// True only when `available` is strictly newer than `current`, missing parts
// counting as 0. Texts that cannot be compared are logged and count as not
// newer.
bool is_newer(std::string_view available, std::string_view current);

}  // namespace ravlon_update::version
