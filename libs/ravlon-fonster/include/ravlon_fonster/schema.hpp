#pragma once
// Namespace ravlon_fonster::mjukvara. When the window draws its next frame:
// the earliest repaint anyone asked for, but never sooner than a minimum
// interval after the last frame (a spinner asks for the next frame at once on
// every frame, which without vsync would spin a core), nor sooner than its
// drawing allows while it keeps to its share of the time (pictures that come
// faster than the window draws them would otherwise take a whole core).

#include <chrono>
#include <optional>

namespace ravlon_fonster::mjukvara {

class RepaintSchedule {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // `busy_share`: the part of the time, above 0 and at most 1, that drawing
    // may take: after a frame that took d, the next waits d × (1 − share) / share.
    explicit RepaintSchedule(Duration min_interval, double busy_share = 1.0)
        : min_interval_(min_interval), busy_share_(busy_share) {}

    // Keeps now + delay unless an earlier or equal deadline is set; an endless
    // delay (the sum overflows) changes nothing.
    void earliest_repaint(Instant now, Duration delay);
    // The instant the loop should wake at to draw; none when nothing is asked for.
    std::optional<Instant> wake_at() const;
    bool due(Instant now) const { return wake_at() && *wake_at() <= now; }
    // A frame asked for by `now` is still to come, held back only by the
    // interval or the rest: asking again at once would change nothing.
    bool owed(Instant now) const { return deadline_ && *deadline_ <= now; }
    // A frame that took `took` ended at `now`: the deadline is used up.
    void frame_ran(Instant now, Duration took = Duration::zero());

private:
    Duration min_interval_;
    double busy_share_;
    Duration rest_ = Duration::zero();  // after the last frame, by its cost
    std::optional<Instant> deadline_;
    std::optional<Instant> last_frame_;
};

}  // namespace ravlon_fonster::mjukvara
