/*
 * Rate-limits repeated log lines. RefusalTally counts refusals, lets one through per interval
 * `every_`, and hands back how many piled up since the last one it let through. LineTally keeps
 * one tally per kind of line and writes the line with an "antal" field holding that count. settle
 * writes the kinds whose interval has passed, due gives the earliest time such a write is needed,
 * and the destructor writes whatever is still waiting.
 */
#include "ravlon_grund/rakning.hpp"

#include <algorithm>

namespace ravlon_grund {

std::optional<std::uint64_t> RefusalTally::refused(Clock::Instant now) {
    ++unlogged_;
    // The first refusal always logs; later ones within `every_` only add to the count. With every_
    // at 10s and a line logged at 0, refusals at 3 and 7 return none, and one at 12 returns 3.
    if (logged_ && now - last_logged_ < every_) return std::nullopt;
    logged_ = true;
    last_logged_ = now;
    return std::exchange(unlogged_, 0);
}

std::optional<std::uint64_t> RefusalTally::settle(Clock::Instant now) {
    // Adds no refusal itself; it only flushes what waited once the interval since the last write
    // has passed.
    if (unlogged_ == 0 || now - last_logged_ < every_) return std::nullopt;
    last_logged_ = now;
    return std::exchange(unlogged_, 0);
}

std::optional<Clock::Instant> RefusalTally::due() const {
    if (unlogged_ == 0) return std::nullopt;
    return last_logged_ + every_;
}

// Flushes regardless of time, so nothing counted is lost when the destructor runs.
std::optional<std::uint64_t> RefusalTally::rest() {
    if (unlogged_ == 0) return std::nullopt;
    return std::exchange(unlogged_, 0);
}

LineTally::~LineTally() {
    for (auto& entry : kinds_)
        if (auto count = entry.second.tally.rest()) write(entry.second, *count);
}

void LineTally::log(Clock::Instant now, log::Level level, std::string_view target, std::string_view message,
                    std::initializer_list<log::Field> fields, std::string_view apart) {
    // Lines at a disabled level are never counted.
    if (!log::enabled(level, target)) return;
    std::string key(target);
    // Kinds that differ in target, message or `apart` get separate tallies, keyed for example
    // "net\nrefused\npeer1".
    for (const auto part : {message, apart}) {
        key += '\n';
        key += part;
    }
    // A new Kind is built only for an unseen key, so an existing one keeps its count; level and
    // fields are replaced, so a write shows the latest.
    auto it = kinds_.try_emplace(std::move(key), every_, target, message).first;
    Kind& kind = it->second;
    kind.level = level;
    kind.fields.clear();
    for (const auto& f : fields) kind.fields.emplace_back(f.name, f.value);
    if (auto count = kind.tally.refused(now)) write(kind, *count);
}

void LineTally::settle(Clock::Instant now) {
    for (auto& entry : kinds_)
        if (auto count = entry.second.tally.settle(now)) write(entry.second, *count);
}

std::optional<Clock::Instant> LineTally::due() const {
    std::optional<Clock::Instant> first;
    for (const auto& entry : kinds_)
        if (auto at = entry.second.tally.due(); at && (!first || *at < *first)) first = at;
    return first;
}

void LineTally::write(const Kind& kind, std::uint64_t count) {
    std::vector<log::Field> fields;
    fields.reserve(kind.fields.size() + 1);
    for (const auto& [name, value] : kind.fields) fields.push_back(log::Field{name, value});
    fields.push_back(log::field("antal", count));
    log::event(kind.level, kind.target, kind.message, std::span<const log::Field>(fields));
}

}  // namespace ravlon_grund
