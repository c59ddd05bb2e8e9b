#pragma once
// The shared state of one screen stream: atomics read and written by the capture
// thread, the stream's tasks, the regulation and the session's control handlers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace ravlon_stream::stream {

using Clock = std::chrono::steady_clock;

// What the capture thread is doing; the watchdog reads it.
enum class Fas : std::uint8_t { Bygger = 0, Fangar = 1, Kodar = 2, Lamnar = 3, Pausad = 4 };

// The debug form of a stored phase number; anything outside 0..4 shows as Bygger.
std::string_view fas_debug(std::uint8_t stored);

// Every field is an atomic of its own; the groups below say which stage writes
// it, so a reader knows where a figure comes from. Flags (stop, paused,
// keyframe_wanted, monitor) use the default sequentially consistent
// operations, so "keyframe wanted before unpaused" holds for the capture
// thread; counters may be read relaxed.
struct StreamShared {
    explicit StreamShared(Clock::time_point start = Clock::now()) : started(start) {}

    // Written once by the stream start, before any other stage sees the record.
    const Clock::time_point started;             // the zero point of every millisecond figure
    std::atomic<bool> inherited_bitrate{false};  // target_kbps came from the previous stream

    // Written by the capture thread.
    std::atomic<std::uint64_t> still_count{0};      // captures that found no new picture
    std::atomic<std::uint64_t> skipped_count{0};    // frame slots skipped under back-pressure
    std::atomic<std::uint64_t> dropped_count{0};    // tile pictures dropped on a full channel
    std::atomic<std::uint64_t> unchanged_tiles{0};  // tiles found unchanged by their hash
    std::atomic<std::uint64_t> capture_us{0};
    std::atomic<std::uint64_t> capture_count{0};
    std::atomic<std::uint64_t> encode_us{0};
    std::atomic<std::uint64_t> encode_count{0};
    std::atomic<std::uint64_t> screen_pixels{0};  // 0 until the H.264 path has run
    std::atomic<std::uint64_t> sharpening_count{0};
    std::atomic<std::uint64_t> rebuild_count{0};
    std::atomic<std::uint32_t> encoder_kbps{0};  // of the H.264 encoder in use
    std::atomic<std::uint64_t> phase_ms{0};      // set_phase: ms since started, written before phase
    std::atomic<std::uint8_t> phase{static_cast<std::uint8_t>(Fas::Bygger)};

    // Written by the tile sender (throughput through the regulation's estimator).
    std::atomic<std::uint64_t> queued_bytes{0};  // the video data channel's buffered amount
    std::atomic<std::uint64_t> queue_peak{0};    // raised by fetch_max, exchanged to 0 by the statistics
    std::atomic<std::uint64_t> throughput{0};    // bytes per second; 0: no estimate yet

    // Written by the video sender.
    std::atomic<std::uint64_t> keyframe_sent_ms{0};  // 0: none yet; else 1 + ms since started

    // Written by the regulation: the pacing (qos::apply_pacing) and the
    // technician's delay and loss reports. target_kbps is also set by the
    // start and raised by the capture thread on its first picture.
    std::atomic<std::uint32_t> frame_interval_ms{33};  // never 0
    std::atomic<float> photo_quality{75.0F};
    std::atomic<std::uint32_t> target_kbps{0};
    std::atomic<std::uint32_t> queue_ms{0};
    std::atomic<std::uint32_t> loss_promille{0};
    std::atomic<std::uint32_t> unrepaired_promille{0};

    // Written by the session's control handlers; the stream start sets the
    // first monitor; the handle's drop or a failed thread start sets stop. The
    // keyframe gate (the technician's RTCP) and a restarted video branch ask
    // for keyframes too; the capture thread takes keyframe_wanted with an
    // exchange.
    std::atomic<std::uint32_t> monitor{0};
    std::atomic<bool> paused{false};
    std::atomic<bool> keyframe_wanted{false};
    std::atomic<bool> stop{false};

    // Whole milliseconds from `started` to `now` (0 for an earlier instant).
    std::uint64_t elapsed_ms(Clock::time_point now = Clock::now()) const;
};

// Raises `a` to at least `value` with a compare-and-swap loop (queue_peak, the
// first target_kbps of the H.264 path).
template <typename T>
void fetch_max(std::atomic<T>& a, T value) {
    T seen = a.load();
    while (seen < value && !a.compare_exchange_weak(seen, value)) {
    }
}

// phase_ms = ms since started, written before the phase itself.
void set_phase(StreamShared& shared, Fas fas, Clock::time_point now = Clock::now());

// The session's operations on the running stream; a null stream (no stream in
// the session's slot) is left alone.
void select_monitor(StreamShared* shared, std::uint32_t monitor);
// Resuming sets keyframe_wanted first, then clears paused.
void set_paused(StreamShared* shared, bool paused);
// The technician starts (on) or stops presenting his own screen.
void presentation(StreamShared* shared, bool on, bool view_paused);
// The technician's RequestKeyframe.
void request_keyframe(StreamShared* shared);

// The bitrate one stream leaves to the next stream of the process.
struct SavedBitrate {
    std::uint32_t kbps = 0;
    Clock::time_point saved_at{};
};

struct SavedBitrateSlot {
    std::mutex lock;
    std::optional<SavedBitrate> value;
};

// Process-wide; none at program start. Locked only at stream start and drop.
extern SavedBitrateSlot SAVED_BITRATE;

}  // namespace ravlon_stream::stream
