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
    return std::max(*deadline_, *last_frame_ + min_interval_);
}

void RepaintSchedule::frame_ran(Instant now) {
    deadline_.reset();
    last_frame_ = now;
}

}  // namespace ravlon_fonster::mjukvara
