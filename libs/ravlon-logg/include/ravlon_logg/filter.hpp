#pragma once
// The log filter: comma-separated directives "target=level", "level" or
// "target". A directive covers its target and every target below it
// ("ravlon_transport" covers "ravlon_transport::peer"); for an event the most
// specific covering directive decides, and a target that no directive covers
// is off.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravlon_grund/error.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_logg::logg {

using ravlon_grund::Result;

enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
    std::string target;  // "" for a bare level that covers every target
    LevelFilter level = LevelFilter::Trace;
    bool operator==(const Directive&) const = default;
};

// The built-in base of a role with a log file or log upload.
inline constexpr std::string_view base_directives =
    "ravlon_guest=debug,ravlon_transport=debug,ravlon_update=debug,ravlon_stream=debug,"
    "ravlon_view=debug,ravlon_files=debug,ravlon_capture=info,warn";
// The base of a role that logs only to the console.
inline constexpr std::string_view console_base_directives = "warn";

// The directives that quieten the WebRTC stack (GStreamer categories and GLib
// log domains) and the GPU layer, whichever base is in force.
std::span<const std::string_view> fixed_directives();

class Filter {
public:
    // Parses a whole value: split at ",", empty pieces skipped; one piece that
    // does not parse rejects the whole value.
    static Result<Filter> parse(std::string_view text);
    static Result<Directive> parse_directive(std::string_view piece);

    // Adds a directive, replacing one for the same target.
    void add(Directive d);
    // Adds a fixed directive: it replaces a directive for the same target and
    // is a ceiling for everything below it, so no other directive can raise
    // the level of that target or of targets under it.
    void add_fixed(Directive d);

    bool enabled(ravlon_grund::log::Level level, std::string_view target) const;

    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
    std::vector<Directive> fixed_;
};

// RAVLON_LOG as a filter; an error when it is absent, not UTF-8 or does not parse.
Result<Filter> log_filter_from_env();
// The same rules for a given value (nullopt: the variable is absent).
Result<Filter> log_filter_from_value(std::optional<std::string_view> value);

// The filter a role uses: RAVLON_LOG (`value`), else the base (the console base
// when `console`), then the fixed directives.
Filter role_filter(std::optional<std::string_view> value, bool console);

// Adds the fixed directives. They always parse; one that did not would be a
// programming error.
Filter with_fixed_directives(Filter filter);

}  // namespace ravlon_logg::logg
