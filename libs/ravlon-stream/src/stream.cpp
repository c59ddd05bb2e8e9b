/*
 * Helpers around StreamShared: phase names for logs, elapsed-time stamps, and setters for monitor,
 * pause and keyframe flags, each taking a null pointer as a no-op.
 */
#include "ravlon_stream/stream.hpp"

#include "ravlon_grund/log.hpp"

namespace ravlon_stream::stream {

SavedBitrateSlot SAVED_BITRATE;

std::string_view fas_debug(std::uint8_t stored) {
    // Values 1 to 4 name their phases; 0 and any other value read as Bygger.
    switch (stored) {
        case 1: return "Fangar";
        case 2: return "Kodar";
        case 3: return "Lamnar";
        case 4: return "Pausad";
        default: return "Bygger";
    }
}

std::uint64_t StreamShared::elapsed_ms(Clock::time_point now) const {
    // A reading at or before `started` gives 0 instead of wrapping.
    if (now <= started) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

void set_phase(StreamShared& shared, Fas fas, Clock::time_point now) {
    // The stamp is stored before the phase byte; watch_capture_thread measures a phase's age from
    // it.
    shared.phase_ms.store(shared.elapsed_ms(now));
    shared.phase.store(static_cast<std::uint8_t>(fas));
}

void select_monitor(StreamShared* shared, std::uint32_t monitor) {
    if (shared != nullptr) shared->monitor.store(monitor);
}

void set_paused(StreamShared* shared, bool paused) {
    if (shared == nullptr) return;
    // On resume the keyframe flag is raised before pause is cleared, so the first frame after a
    // pause is asked for as a keyframe.
    if (!paused) shared->keyframe_wanted.store(true);
    shared->paused.store(paused);
}

void presentation(StreamShared* shared, bool on, bool view_paused) {
    if (shared == nullptr) return;
    // Presentation on always pauses; off restores the viewer's own pause state and asks for a
    // keyframe when that resumes.
    if (on) {
        shared->paused.store(true);
        return;
    }
    if (!view_paused) shared->keyframe_wanted.store(true);
    shared->paused.store(view_paused);
}

void request_keyframe(StreamShared* shared) {
    if (shared == nullptr) return;
    LOG_DEBUG("ravlon_guest", "skickar en ny helbild på begäran");
    // Unlike KeyframeGate::request, this sets the flag directly with no rate limit.
    shared->keyframe_wanted.store(true);
}

}  // namespace ravlon_stream::stream
