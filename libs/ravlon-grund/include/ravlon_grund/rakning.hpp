#pragma once
// ravlon_grund — a count of repeated events from outside (refused clients,
// messages that do not decode, the lines a technician's messages give) that
// says when to log them: the first at once, then at most one line per
// interval with the count since the last, and the count still unlogged once a
// burst has ended, so that nobody can fill the disk or push the start of a
// session out of the log by repeating them.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_grund {

class RefusalTally {
public:
    explicit RefusalTally(Clock::Duration every) : every_(every) {}
    // One more at `now`; the count to log now, or none.
    std::optional<std::uint64_t> refused(Clock::Instant now);
    // The count still unlogged once an interval has passed since the last
    // line: the burst has ended. None before, or when nothing waits.
    std::optional<std::uint64_t> settle(Clock::Instant now);
    // When settle() will have a count to log; none while nothing waits.
    std::optional<Clock::Instant> due() const;
    // The count still unlogged, whatever the time: for the source's end.
    std::optional<std::uint64_t> rest();

private:
    Clock::Duration every_;
    bool logged_ = false;
    Clock::Instant last_logged_{};
    std::uint64_t unlogged_ = 0;
};

// How often a kind of line from what the technician sends may be logged.
inline constexpr std::chrono::seconds kRepeatedLineInterval{5};

// The log lines of one source tallied per kind (target and message): each
// kind as a RefusalTally, its lines carrying `antal`, the number of events
// each stands for, and the fields of the latest. Whoever owns it calls
// settle() when due() has come; what is still unlogged when it goes is logged
// then. One user at a time.
class LineTally {
public:
    explicit LineTally(Clock::Duration every) : every_(every) {}
    LineTally(const LineTally&) = delete;
    LineTally& operator=(const LineTally&) = delete;
    ~LineTally();

    // `apart` keeps lines of one message that must not stand for each other
    // (a consent's scope) in kinds of their own; a few values only.
    void log(Clock::Instant now, log::Level level, std::string_view target, std::string_view message,
             std::initializer_list<log::Field> fields = {}, std::string_view apart = {});
    void settle(Clock::Instant now);
    std::optional<Clock::Instant> due() const;

private:
    struct Kind {
        Kind(Clock::Duration every, std::string_view of, std::string_view text)
            : tally(every), target(of), message(text) {}
        RefusalTally tally;
        std::string target;
        std::string message;
        log::Level level = log::Level::Info;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    static void write(const Kind& kind, std::uint64_t count);

    Clock::Duration every_;
    std::map<std::string, Kind> kinds_;  // by target, message and apart
};

}  // namespace ravlon_grund
