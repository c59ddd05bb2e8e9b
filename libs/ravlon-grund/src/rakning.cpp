#include "ravlon_grund/rakning.hpp"

#include <utility>

namespace ravlon_grund {

std::optional<std::uint64_t> RefusalTally::refused(Clock::Instant now) {
    ++unlogged_;
    if (logged_ && now - last_logged_ < every_) return std::nullopt;
    logged_ = true;
    last_logged_ = now;
    return std::exchange(unlogged_, 0);
}

}  // namespace ravlon_grund
