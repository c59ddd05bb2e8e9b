#pragma once
// Namespace ravlon_fonster::mjukvara. When the window draws its next frame:
// the earliest repaint anyone asked for, but never sooner than a minimum
// interval after the last frame (a spinner asks for the next frame at once on
// every frame, which without vsync would spin a core).

#include <chrono>
#include <optional>

namespace ravlon_fonster::mjukvara {

class RepaintSchedule {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    explicit RepaintSchedule(Duration min_interval) : min_interval_(min_interval) {}

    // Keeps now + delay unless an earlier or equal deadline is set; an endless
    // delay (the sum overflows) changes nothing.
    void earliest_repaint(Instant now, Duration delay);
    // The instant the loop should wake at to draw; none when nothing is asked for.
    std::optional<Instant> wake_at() const;
    bool due(Instant now) const { return wake_at() && *wake_at() <= now; }
    // A frame ran at `now`: the deadline is used up.
    void frame_ran(Instant now);

private:
    Duration min_interval_;
    std::optional<Instant> deadline_;
    std::optional<Instant> last_frame_;
};

}  // namespace ravlon_fonster::mjukvara
