/*
 * Parses dotted numeric version strings into lists of unsigned integers and compares two of them
 * part by part. parse_parts trims the text, splits it on dots and runs each piece through
 * parse_part, failing as a whole if any piece fails. is_newer parses both sides. If either side
 * fails, it logs a warning and answers false, so an unreadable version never triggers an update.
 * Otherwise it returns at the first part that differs.
 */
#include "ravlon_update/version.hpp"

#include <algorithm>
#include <charconv>

#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_update::version {
namespace {
// Log target for the warning that is_newer writes when a version cannot be parsed.
constexpr std::string_view kTarget = "ravlon_update::version";

// Allows one leading plus sign, then needs at least one ASCII digit and nothing else. The digit
// loop refuses "-1", "++1" and " 1" before from_chars sees them. from_chars still refuses values
// above the uint64 range, so "18446744073709551616" gives nullopt.
std::optional<std::uint64_t> parse_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (char c : part)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}
}  // namespace

// An empty piece anywhere fails the whole parse, so "1..2", ".1" and "1." all give nullopt. For
// example, "1.+2.03" gives {1, 2, 3}.
std::optional<std::vector<std::uint64_t>> parse_parts(std::string_view text) {
    text = ravlon_grund::blanksteg::trim(text);
    if (text.empty()) return std::nullopt;
    std::vector<std::uint64_t> parts;
    for (;;) {
        const auto dot = text.find('.');
        auto part = parse_part(text.substr(0, dot));
        if (!part) return std::nullopt;
        parts.push_back(*part);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

bool is_newer(std::string_view available, std::string_view current) {
    const auto a = parse_parts(available);
    const auto c = parse_parts(current);
    if (!a || !c) {
        LOG_WARN(kTarget, "kunde inte jämföra versionerna, hoppar över uppdateringen",
                 ravlon_grund::log::field("available", available), ravlon_grund::log::field("current", current));
        return false;
    }
    // The shorter list is padded with zeros, so "1.2" equals "1.2.0" and "1.2.1" is newer than
    // "1.2". Parts compare as numbers, so 0.9.111 is newer than 0.9.9. Equal versions fall through
    // to false.
    const std::size_t n = std::max(a->size(), c->size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t x = i < a->size() ? (*a)[i] : 0;
        const std::uint64_t y = i < c->size() ? (*c)[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace ravlon_update::version
