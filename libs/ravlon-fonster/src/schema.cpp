#include "ravlon_fonster/schema.hpp"

#include <algorithm>

namespace ravlon_fonster::mjukvara {

void RepaintSchedule::earliest_repaint(Instant now, Duration delay) {
    if (delay < Duration::zero()) delay = Duration::zero();
    if (delay > Instant::max() - now) return;
    const Instant t = now + delay;
    if (deadline_ && *deadline_ <= t) return;
    deadline_ = t;
}

std::optional<RepaintSchedule::Instant> RepaintSchedule::wake_at() const {
    if (!deadline_) return std::nullopt;
    if (!last_frame_) return deadline_;
    return std::max(*deadline_, *last_frame_ + std::max(min_interval_, rest_));
}

void RepaintSchedule::frame_ran(Instant now, Duration took) {
    deadline_.reset();
    last_frame_ = now;
    const double rest = static_cast<double>(std::max(took, Duration::zero()).count()) * (1 - busy_share_) / busy_share_;
    // A frame of more than a minute is no measure of the next.
    rest_ = Duration(
        static_cast<Duration::rep>(std::min(rest, static_cast<double>(Duration(std::chrono::minutes(1)).count()))));
}

}  // namespace ravlon_fonster::mjukvara
