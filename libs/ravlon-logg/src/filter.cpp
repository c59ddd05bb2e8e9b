/*
 * Parses log directives such as the RAVLON_LOG text ("target=level" pieces separated by commas)
 * into a Filter, and decides whether a record of a given level and target is written. A Filter
 * holds two lists. In the directive list, the longest covering target decides the level. The fixed
 * list can only lower that level for its targets. Fixed directives also enter the directive list,
 * so they replace a user directive for the same target. role_filter takes the given value, falls
 * back to the base directives when the value is missing or does not parse, and then applies the
 * fixed ones.
 */
#include "ravlon_logg/filter.hpp"

#include <array>
#include <cstdlib>

#include "ravlon_grund/blanksteg.hpp"

#include "ravlon_grund/tecken.hpp"

namespace ravlon_logg::logg {
namespace {

using ravlon_grund::blanksteg::trim;

// Each text must stay valid directive syntax: with_fixed_directives aborts the process if one
// fails to parse.
constexpr std::array<std::string_view, 11> fixed = {
    // The WebRTC stack is GStreamer: webrtcbin and the RTP, SRTP, DTLS and
    // SCTP elements it is built of all log under "gstreamer", so the whole
    // stack is off, its ICE layer and DTLS transport named as well.
    "gstreamer=off",
    "gstreamer::webrtcice=off",
    "gstreamer::webrtcdtlstransport=off",
    // The core layers: ICE, DTLS, SCTP, STUN and TURN (libnice's sockets carry TURN).
    "libnice=off",
    "gstreamer::dtlsconnection=off",
    "gstreamer::sctpassociation=off",
    "libnice-stun=off",
    "libnice-socket=off",
    // The data-channel handler, and the GL layer's core and display modules.
    "gstreamer::webrtcdatachannel=error",
    "gstreamer::glcontext=error",
    "gstreamer::gldisplay=error",
};

// Only ASCII letters are folded, so "WARN" gives Warn, while "warning" or an empty text gives
// nothing.
std::optional<LevelFilter> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (lower == "off") return LevelFilter::Off;
    if (lower == "error") return LevelFilter::Error;
    if (lower == "warn") return LevelFilter::Warn;
    if (lower == "info") return LevelFilter::Info;
    if (lower == "debug") return LevelFilter::Debug;
    if (lower == "trace") return LevelFilter::Trace;
    return std::nullopt;
}

// Segments are split at "::", and each must be non-empty and use only letters, digits, '_' or '-'.
// "a::b" passes, while "a::" and "::a" fail on an empty segment, and "a:::b" fails because its
// second segment is ":b".
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto end = t.find("::", start);
        auto seg = t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (seg.empty()) return false;
        for (char c : seg) {
            bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
            if (!ok) return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 2;
    }
}

// The empty target covers everything. Otherwise the directive must equal the target or be followed
// by "::", so "gstreamer" covers "gstreamer::glcontext" but not "gstreamerx".
bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

// The most specific covering directive of `list`, or null.
const Directive* most_specific(const std::vector<Directive>& list, std::string_view target) {
    const Directive* best = nullptr;
    for (const auto& d : list)
        if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
    return best;
}

}  // namespace

std::span<const std::string_view> fixed_directives() { return fixed; }

// Three forms: "target=level", a bare level for the empty target, or a bare target that gets
// Trace. A bare word is tried as a level first, so a target named "info" can only be written as
// "info=level". The target is checked before the level, so "a!=xyz" reports the target.
Result<Directive> Filter::parse_directive(std::string_view piece) {
    piece = trim(piece);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
        auto target = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        if (!valid_target(target)) return ravlon_grund::fail("ogiltigt mål i loggdirektivet: {}", piece);
        if (!level) return ravlon_grund::fail("ogiltig nivå i loggdirektivet: {}", piece);
        return Directive{std::string(target), *level};
    }
    if (auto level = parse_level(piece)) return Directive{"", *level};
    if (valid_target(piece)) return Directive{std::string(piece), LevelFilter::Trace};
    return ravlon_grund::fail("ogiltigt loggdirektiv: {}", piece);
}

// Empty or blank pieces are skipped, so "", "a,," and a trailing comma all parse. The first bad
// piece fails the whole text.
Result<Filter> Filter::parse(std::string_view text) {
    Filter f;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!trim(piece).empty()) {
            auto d = parse_directive(piece);
            if (!d) return tl::unexpected(d.error());
            f.add(std::move(*d));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return f;
}

// A directive for a target that is already listed replaces it in place, so in "info,debug" the
// later one wins.
void Filter::add(Directive d) {
    for (auto& existing : directives_)
        if (existing.target == d.target) {
            existing = std::move(d);
            return;
        }
    directives_.push_back(std::move(d));
}

// add takes its own copy of d before d is moved into fixed_. The entry in directives_ makes the
// target enabled at this level, and the entry in fixed_ caps it and every target beneath it.
void Filter::add_fixed(Directive d) {
    add(d);
    for (auto& existing : fixed_)
        if (existing.target == d.target) {
            existing = std::move(d);
            return;
        }
    fixed_.push_back(std::move(d));
}

// With no covering directive nothing is written, so an empty filter silences everything. The cap
// and the final comparison rely on Level and LevelFilter sharing one numeric order, with Off
// lowest. Example: the fixed "gstreamer=off" caps a user's "gstreamer::x=trace" down to off.
bool Filter::enabled(ravlon_grund::log::Level level, std::string_view target) const {
    const Directive* d = most_specific(directives_, target);
    if (!d) return false;
    auto allowed = d->level;
    if (const Directive* cap = most_specific(fixed_, target); cap && cap->level < allowed) allowed = cap->level;
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(allowed);
}

Result<Filter> log_filter_from_value(std::optional<std::string_view> value) {
    // A missing value and text that is not valid give different failures; a value that is present
    // then parses through Filter::parse.
    if (!value) return ravlon_grund::fail("RAVLON_LOG saknas");
    if (!ravlon_grund::tecken::is_valid(*value)) return ravlon_grund::fail("RAVLON_LOG är inte giltig text");
    return Filter::parse(*value);
}

Result<Filter> log_filter_from_env() {
    const char* v = std::getenv("RAVLON_LOG");
    return log_filter_from_value(v ? std::optional<std::string_view>(v) : std::nullopt);
}

Filter with_fixed_directives(Filter filter) {
    for (auto text : fixed) {
        auto d = Filter::parse_directive(text);
        if (!d) std::abort();  // the fixed texts are ours and always parse
        filter.add_fixed(std::move(*d));
    }
    return filter;
}

Filter role_filter(std::optional<std::string_view> value, bool console) {
    auto f = log_filter_from_value(value);
    // Any failure of the value falls back to the base directives, with the console set chosen when
    // console is true.
    if (!f) f = Filter::parse(console ? console_base_directives : base_directives);
    return with_fixed_directives(std::move(*f));
}

}  // namespace ravlon_logg::logg
