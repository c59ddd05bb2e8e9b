#pragma once
// ravlon_grund — a count of repeated events from outside (refused clients,
// messages that do not decode) that says when to log them: the first at once,
// then at most one line per interval with the count since the last, so that
// nobody can fill the disk or push the start of a session out of the log by
// repeating them.

#include <cstdint>
#include <optional>

#include "ravlon_grund/klocka.hpp"

namespace ravlon_grund {

class RefusalTally {
public:
    explicit RefusalTally(Clock::Duration every) : every_(every) {}
    // One more at `now`; the count to log now, or none.
    std::optional<std::uint64_t> refused(Clock::Instant now);

private:
    Clock::Duration every_;
    bool logged_ = false;
    Clock::Instant last_logged_{};
    std::uint64_t unlogged_ = 0;
};

}  // namespace ravlon_grund
